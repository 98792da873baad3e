if(TARGET connection_reuse_bench)
    target_link_libraries(connection_reuse_bench PRIVATE orvel_ai orvel_scripted_http_server)
endif()
