# The program's entry, its engine-owner mode, its runtime directory and its accept loop, tested
# by running the fixture program as a process.
add_executable(foundation_system_test
    ${PROJECT_SOURCE_DIR}/tests/system/program_runner.cpp
    ${PROJECT_SOURCE_DIR}/tests/system/cli_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/system/owner_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/system/registration_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/system/planted_link_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/system/accept_test.cpp)
target_link_libraries(foundation_system_test PRIVATE orvel_test_support
                                                     nlohmann_json::nlohmann_json)
add_dependencies(foundation_system_test orvel-ai-runtime-fixture)
# Every case uses its own temporary root, so cases may run in parallel.
gtest_discover_tests(foundation_system_test DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS system TIMEOUT 120)
