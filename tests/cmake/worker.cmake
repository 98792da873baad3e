# The worker's unit test builds the worker's own source against a scripted runner, so it needs
# neither the engine nor its HTTP stack.
target_sources(worker_test PRIVATE ${PROJECT_SOURCE_DIR}/src/local/worker.cpp)
target_link_libraries(worker_test PRIVATE orvel_protocol orvel_base Boost::headers)
