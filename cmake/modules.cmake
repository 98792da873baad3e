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

# A table compiled into the program from a tab-separated data file: cmake/<kind>_table.cmake
# turns the file into initialisers (.inc) at build time, and src/local/<kind>_table.cpp includes
# them, as the object library orvel_<kind>_<name>. Exactly one table of each kind is linked into a
# program, so one program can be built with the shipped tables or with those of the tests.
#   orvel_table_objects(catalog|limits NAME FILE)
function(orvel_table_objects kind name table)
    set(inc ${PROJECT_BINARY_DIR}/generated/${kind}/${name}.inc)
    add_custom_command(
        OUTPUT ${inc}
        COMMAND ${CMAKE_COMMAND} -DIN=${table} -DOUT=${inc}
                -P ${PROJECT_SOURCE_DIR}/cmake/${kind}_table.cmake
        DEPENDS ${table} ${PROJECT_SOURCE_DIR}/cmake/${kind}_table.cmake
        COMMENT "Generating the ${kind} table from ${table}")
    add_library(orvel_${kind}_${name} OBJECT ${PROJECT_SOURCE_DIR}/src/local/${kind}_table.cpp
                                             ${inc})
    target_link_libraries(orvel_${kind}_${name} PUBLIC orvel_local)
    string(TOUPPER ${kind} macro)
    target_compile_definitions(orvel_${kind}_${name} PRIVATE ORVEL_${macro}_INC="${inc}")
endfunction()

# The model catalogue (cmake/catalog_table.cmake) as orvel_catalog_<name>.
function(orvel_catalog_objects name table)
    orvel_table_objects(catalog ${name} ${table})
endfunction()

# The time limits (cmake/limits_table.cmake) as orvel_limits_<name>.
function(orvel_limits_objects name table)
    orvel_table_objects(limits ${name} ${table})
endfunction()
