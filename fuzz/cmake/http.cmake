# The URL parser (pure code: the parser and libidn2).
if(NOT TARGET orvel_url)
    orvel_module(url SOURCES ${PROJECT_SOURCE_DIR}/src/ai/url.cpp DEPS PkgConfig::IDN2)
endif()
add_executable(url_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/url_fuzz.cpp)
target_link_libraries(url_fuzz PRIVATE orvel_url)
