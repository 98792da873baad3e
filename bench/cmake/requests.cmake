# Whole requests through the real program: reading 1 MiB bodies of the costliest shapes, and the
# memory of large queued requests. They run the fixture program with the fake engine.
foreach(bench request_read_bench queued_memory_bench frame_burst_memory_bench)
    if(TARGET ${bench})
        target_link_libraries(${bench} PRIVATE nlohmann_json::nlohmann_json)
        add_dependencies(${bench} fake-llama-server orvel-ai-runtime-fixture)
    endif()
endforeach()
