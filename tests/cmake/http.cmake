# The scripted loopback HTTP server shared by the tests of HTTP clients.
add_library(orvel_scripted_http_server STATIC
            ${PROJECT_SOURCE_DIR}/tests/support/scripted_http_server.cpp)
target_link_libraries(orvel_scripted_http_server PUBLIC orvel_test_support orvel_ai Boost::headers
                                                        Threads::Threads)

if(TARGET http_test)
    target_link_libraries(http_test PRIVATE orvel_scripted_http_server OpenSSL::SSL
                                            OpenSSL::Crypto)
endif()
