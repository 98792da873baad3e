// Relay through the runtime against the engine itself, measured in the same run against the same
// fake engine:
// - throughput: delta replies per second read from the runtime, divided by content events per
//   second read straight from the engine (target at least 0.9);
// - added latency to the first delta with a warm engine: time to the first delta through the
//   runtime minus time to the first content event straight from the engine, median and p99
//   (target below 1 ms).
// Both readers only frame and count, so the reading side costs the same on both paths.
//
// Usage: relay_bench [pieces per answer] [throughput runs] [latency runs]

#include <cstdlib>

#include "engine_bench_support.hpp"
#include "figure.hpp"

using namespace orvel::engine_bench;

int main(int argc, char** argv) {
    const int pieces = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const int latency_runs = argc > 3 ? std::atoi(argv[3]) : 300;
    const std::string model = "qwen3.5-4b-q4";

    orvel::test::TempDir dir;
    Runtime rt(dir.path());
    rt.fake.script(model, {{"pieces", {"tok "}}, {"repeat", pieces}, {"load_ms", 0}});
    if (!stream_through_runtime(rt, model).completed) {
        std::fprintf(stderr, "warm-up job failed\n%s", rt.stderr_text().c_str());
        return 1;
    }
    const json start = rt.fake.starts().at(0);
    const auto port = static_cast<std::uint16_t>(std::stoi(FakeEngine::arg_after(start, "--port")));
    const std::string key = FakeEngine::env_value(start, "LLAMA_API_KEY");

    std::vector<double> via_runtime;
    std::vector<double> direct;
    for (int i = 0; i < runs; ++i) {
        auto r = stream_through_runtime(rt, model);
        auto d = stream_from_engine(port, key, model);
        if (!r.completed || !d.completed || r.events != d.events) {
            std::fprintf(stderr, "run %d: runtime %zu events (%s), engine %zu events (%s)\n", i,
                         r.events, r.completed ? "complete" : "cut", d.events,
                         d.completed ? "complete" : "cut");
            return 1;
        }
        via_runtime.push_back(static_cast<double>(r.events) / (micros(r.first_to_end) / 1e6));
        direct.push_back(static_cast<double>(d.events) / (micros(d.first_to_end) / 1e6));
    }
    const double runtime_rate = percentile(via_runtime, 0.5);
    const double engine_rate = percentile(direct, 0.5);
    std::printf("relay throughput (%d pieces, median of %d runs)\n", pieces, runs);
    std::printf("  through the runtime: %12.0f delta replies/s\n", runtime_rate);
    std::printf("  straight from engine: %11.0f events/s\n", engine_rate);
    std::printf("  ratio: %.3f (target >= 0.9)\n", runtime_rate / engine_rate);
    orvel::bench::figure("relay-throughput-vs-engine", runtime_rate / engine_rate, ">=", 0.9);

    rt.fake.script(model, {{"pieces", {"a"}}, {"load_ms", 0}});
    std::vector<double> first_runtime;
    std::vector<double> first_direct;
    std::vector<double> added;
    for (int i = 0; i < latency_runs; ++i) {
        auto r = stream_through_runtime(rt, model);
        auto d = stream_from_engine(port, key, model);
        if (!r.completed || !d.completed) return 1;
        first_runtime.push_back(micros(r.to_first));
        first_direct.push_back(micros(d.to_first));
        added.push_back(micros(r.to_first) - micros(d.to_first));
    }
    std::printf("first delta with a warm engine (%d runs, microseconds)\n", latency_runs);
    std::printf("  through the runtime:  median %8.1f  p99 %8.1f\n", percentile(first_runtime, 0.5),
                percentile(first_runtime, 0.99));
    std::printf("  straight from engine: median %8.1f  p99 %8.1f\n", percentile(first_direct, 0.5),
                percentile(first_direct, 0.99));
    std::printf("  added by the runtime: median %8.1f  p99 %8.1f (target < 1000)\n",
                percentile(added, 0.5), percentile(added, 0.99));
    orvel::bench::figure("first-delta-added-p99-us", percentile(added, 0.99), "<", 1000);
    return 0;
}
