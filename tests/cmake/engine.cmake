# The fake llama-server, and the end-to-end tests of the engine supervision that run the fixture
# program against it.
add_executable(fake-llama-server ${PROJECT_SOURCE_DIR}/tests/fake_llama_server/main.cpp)
target_include_directories(fake-llama-server PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(fake-llama-server PRIVATE orvel_warnings Boost::headers Threads::Threads
                                                nlohmann_json::nlohmann_json)
set_target_properties(fake-llama-server PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                                   ${PROJECT_BINARY_DIR}/tests)

# The unit test runs LocalEngine in process; the binary doubles as its own engine owner and uses
# the fixture catalogue.
if(TARGET engine_test)
    add_dependencies(engine_test fake-llama-server)
endif()

add_executable(engine_system_test ${PROJECT_SOURCE_DIR}/tests/system/engine_test.cpp
                                  ${PROJECT_SOURCE_DIR}/tests/system/deleted_program_test.cpp)
target_link_libraries(engine_system_test PRIVATE orvel_test_support nlohmann_json::nlohmann_json
                                                 GTest::gtest_main)
add_dependencies(engine_system_test fake-llama-server orvel-ai-runtime-fixture)
# Each case starts its own runtime in its own directories, so cases may run in parallel.
gtest_discover_tests(engine_system_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS system TIMEOUT 400)
