# The model check's benchmarks (check.cmake) run their own build of the program: the fixture
# catalogue with one chat model replaced by a 1 GiB model (a file of zero bytes, which the
# benchmarks create), so that they can time the check of a large model file as a job and
# measure ping latency while the worker checks it.
set(ping_catalog ${PROJECT_BINARY_DIR}/bench/ping_catalog.tsv)
file(READ ${PROJECT_SOURCE_DIR}/tests/fixtures/catalog.tsv fixture_catalog)
string(REGEX REPLACE
    "qwen3\\.5-9b-q4\t([^\t]*)\t([^\t]*)\t([^\t]*)\t([^\t]*)\t[0-9a-f]+\t([^\t]*)\t[0-9]+"
    "qwen3.5-9b-q4\t\\1\t\\2\t\\3\t\\4\t49bc20df15e412a64472421e13fe86ff1c5165e18b2afccf160d4dc19fe68a14\t\\5\t1073741824"
    ping_catalog_text "${fixture_catalog}")
file(WRITE ${ping_catalog}.tmp "${ping_catalog_text}")
file(COPY_FILE ${ping_catalog}.tmp ${ping_catalog} ONLY_IF_DIFFERENT)
orvel_catalog_objects(ping_bench ${ping_catalog})
add_executable(orvel-ai-runtime-ping-bench ${PROJECT_SOURCE_DIR}/src/main.cpp)
target_link_libraries(orvel-ai-runtime-ping-bench PRIVATE orvel_server orvel_catalog_ping_bench)

