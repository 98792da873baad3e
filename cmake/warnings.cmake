# The warning flags of every target of ours, carried by one interface target. -Werror is an
# option, so that a newer compiler's new warnings do not break a user's build; CI and the test
# script switch it on.
option(ORVEL_WERROR "Treat warnings as errors" OFF)

add_library(orvel_warnings INTERFACE)
target_compile_options(orvel_warnings INTERFACE -Wall -Wextra)
if(ORVEL_WERROR)
    target_compile_options(orvel_warnings INTERFACE -Werror)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # Known false positives of GCC 12, silenced here and nowhere else:
    # - -Wrestrict inside libstdc++'s char_traits at -O2 and above (GCC bug 105329), e.g. for
    #   "x" + std::to_string(i);
    # - -Wmismatched-new-delete on coroutine frames, whose class-specific operator new and
    #   delete it pairs up wrongly after inlining.
    target_compile_options(orvel_warnings INTERFACE -Wno-restrict -Wno-mismatched-new-delete)
endif()
