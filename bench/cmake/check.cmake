# The model check's benchmarks run the benchmarks' own build of the program
# (orvel-ai-runtime-ping-bench, defined in worker.cmake), whose catalogue has a 1 GiB model.
foreach(bench ping_bench check_job_bench)
    if(TARGET ${bench})
        add_dependencies(${bench} orvel-ai-runtime-ping-bench)
        target_link_libraries(${bench} PRIVATE OpenSSL::Crypto nlohmann_json::nlohmann_json)
        target_compile_definitions(${bench} PRIVATE
            ORVEL_CHECK_BENCH_RUNTIME="$<TARGET_FILE:orvel-ai-runtime-ping-bench>")
    endif()
endforeach()
