// The model check as a job of the real program, against SHA-256 in memory.
//
//   check_job_bench [rounds]     (default 5)
//
// Runs the benchmarks' own build of the program (check_bench_runtime.hpp) with /bin/false as its
// engine, so that every job checks its model's size and digest, starts the engine and fails when
// the engine exits. Jobs for the 1 GiB model (page-cached: written just before) alternate with
// jobs for a model of 101 bytes; everything but the check is the same in both, so the difference
// of their job times is the time a job spends in the size check and the whole digest of 1 GiB.
// That time is compared with OpenSSL's SHA-256 over 1 GiB in memory in 128 KiB blocks, measured
// in the same run. Each time is the best of its rounds. Target: in-memory time / check time
// >= 0.93. Use a release build.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "check_bench_runtime.hpp"
#include "figure.hpp"
#include "support/test_support.hpp"
#include "system/engine_harness.hpp"

namespace {

using namespace orvel::check_bench;

constexpr const char* k_small_model = "qwen3.5-2b-q4";

// The fixture file of `id` in place under `root` (the benchmarks' catalogue keeps it).
void place_fixture_model(const fs::path& root, const std::string& id) {
    const auto m = orvel::engine_test::fixture_model(id);
    const fs::path dir = root / "models" / m.sha256;
    fs::create_directories(dir);
    fs::copy_file(fs::path(ORVEL_SOURCE_DIR) / "tests/fixtures/models" / m.file, dir / m.file,
                  fs::copy_options::overwrite_existing);
}

double job_seconds(const Runtime& rt, const std::string& model) {
    const std::string request = rt.generate(model);
    const auto start = Clock::now();
    const std::string reply = exchange(rt.port, request);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (reply.find(k_engine_exit) == std::string::npos) {
        std::fprintf(stderr, "unexpected reply to a %s job: %s\n", model.c_str(),
                     reply.size() > 4 ? reply.c_str() + 4 : "(none)");
        std::exit(1);
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    orvel::test::TempDir dir;
    const fs::path root = dir.path() / "root";
    place_big_model(root, false);
    place_fixture_model(root, k_small_model);
    Runtime rt(root);

    // Warm-up: the page cache, the pool, the program's first engine start.
    job_seconds(rt, k_big_model);
    job_seconds(rt, k_small_model);

    double big = 1e9;
    double small = 1e9;
    double memory = 1e9;
    for (int round = 0; round < rounds; ++round) {
        big = std::min(big, job_seconds(rt, k_big_model));
        small = std::min(small, job_seconds(rt, k_small_model));
        memory = std::min(memory, in_memory_sha256_seconds(k_big_size));
    }
    const double check = big - small;
    const double gib = static_cast<double>(k_big_size) / (1 << 30);
    std::printf("model check as job time (best of %d rounds)\n", rounds);
    std::printf("  job, 1 GiB model:                    %8.3f s\n", big);
    std::printf("  job, 101-byte model:                 %8.3f s\n", small);
    std::printf("  check of 1 GiB (the difference):     %8.3f s (%.2f GiB/s)\n", check,
                gib / check);
    std::printf("  SHA-256 in memory, 128 KiB blocks:   %8.3f s (%.2f GiB/s)\n", memory,
                gib / memory);
    const double ratio = memory / check;
    std::printf("  in memory / check: %.3f (target >= 0.93)\n", ratio);
    orvel::bench::figure("model-check-job-vs-memory", ratio, ">=", 0.93);
    return 0;
}
