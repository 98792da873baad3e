# The OpenAI-compatible client's tests talk to the scripted loopback server.
if(TARGET openai_compat_test)
    target_link_libraries(openai_compat_test PRIVATE orvel_scripted_http_server)
endif()
