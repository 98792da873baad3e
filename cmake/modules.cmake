# The layers of the program, each a static library: support <- ai <- local. Each layer sees
# only its own headers and those of the layers it links: its include root in the build tree
# holds one link, to its own source directory, so an include of a higher layer fails to build.
#   orvel_library(NAME LAYER support|ai|local SOURCES a.cpp ... DEPS lower targets ...)
function(orvel_layer_include_root layer out_var)
    set(root ${PROJECT_BINARY_DIR}/include/${layer})
    if(NOT EXISTS ${root}/${layer})
        file(MAKE_DIRECTORY ${root})
        file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${layer} ${root}/${layer} SYMBOLIC)
    endif()
    set(${out_var} ${root} PARENT_SCOPE)
endfunction()

function(orvel_library name)
    cmake_parse_arguments(M "" "LAYER" "SOURCES;DEPS" ${ARGN})
    add_library(${name} STATIC ${M_SOURCES})
    orvel_layer_include_root(${M_LAYER} root)
    target_include_directories(${name} PUBLIC ${root})
    target_link_libraries(${name} PUBLIC ${M_DEPS} orvel_warnings)
endfunction()

# Generates a catalogue table (.inc) from a tab-separated catalogue file.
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

# A catalogue table as an object library: exactly one is linked into a program.
function(orvel_catalog_objects name table)
    orvel_catalog_table(inc ${name} ${table})
    add_library(orvel_catalog_${name} OBJECT ${PROJECT_SOURCE_DIR}/src/local/catalog_table.cpp
                                             ${inc})
    target_link_libraries(orvel_catalog_${name} PUBLIC orvel_local)
    target_compile_definitions(orvel_catalog_${name} PRIVATE ORVEL_CATALOG_INC="${inc}")
endfunction()
