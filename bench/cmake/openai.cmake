# Streamed completion throughput against a loopback event server.
if(TARGET stream_bench)
    target_link_libraries(stream_bench PRIVATE orvel_ai)
endif()
