# The protocol codec's throughput, and the model check's speed against OpenSSL's own.
if(TARGET protocol_bench)
    target_link_libraries(protocol_bench PRIVATE orvel_local)
endif()
if(TARGET verify_bench)
    target_link_libraries(verify_bench PRIVATE orvel_local OpenSSL::Crypto)
endif()
