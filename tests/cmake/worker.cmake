# The worker's unit test runs the worker against a scripted runner, so it needs neither the engine
# nor its HTTP stack.
if(TARGET worker_test)
    target_link_libraries(worker_test PRIVATE orvel_worker)
endif()

# Connection handling and the job queue through the fixture program, with the fake engine.
add_executable(connection_system_test ${PROJECT_SOURCE_DIR}/tests/system/connection_test.cpp)
target_link_libraries(connection_system_test PRIVATE orvel_test_support
                                                     nlohmann_json::nlohmann_json
                                                     GTest::gtest_main)
add_dependencies(connection_system_test fake-llama-server orvel-ai-runtime-fixture
                                        orvel-ai-runtime-short)
# Each case (or suite) starts its own runtime in its own directories.
gtest_discover_tests(connection_system_test DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS system TIMEOUT 120)
