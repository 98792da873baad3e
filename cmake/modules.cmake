# One static library per module, so that a test links (and a build compiles) only what the
# module under test needs.
#   orvel_module(NAME SOURCES a.cpp b.cpp DEPS orvel_x Boost::headers ...)
function(orvel_module name)
    cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
    add_library(orvel_${name} STATIC ${M_SOURCES})
    target_include_directories(orvel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src
                                                    ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(orvel_${name} PUBLIC ${M_DEPS})
endfunction()

# Generates catalog_table.inc from a tab-separated catalogue file.
function(orvel_catalog_table out_var name table)
    set(out ${PROJECT_BINARY_DIR}/generated/catalog/${name}.inc)
    add_custom_command(
        OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -DIN=${table} -DOUT=${out}
                -P ${PROJECT_SOURCE_DIR}/cmake/catalog_table.cmake
        DEPENDS ${table} ${PROJECT_SOURCE_DIR}/cmake/catalog_table.cmake
        COMMENT "Generating the model catalogue from ${table}")
    set(${out_var} ${out} PARENT_SCOPE)
endfunction()
