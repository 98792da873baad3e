// Throughput of the local protocol's message codec: reading 1 MiB generate envelopes with the
// strict reader (an ordinary one, beside nlohmann's own DOM parser on the same bytes as a
// reference, one whose transcript is nearly all non-ASCII, and the costliest shapes: schemas of
// tiny arrays and of small integers), and
// writing an embedded reply of 16 vectors of 1,024 values.

#include <cmath>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "local/protocol.hpp"
#include "request_shapes.hpp"

namespace {

using namespace orvel;

const std::string k_token(64, 'f');

std::string generate_envelope() {
    return bench::ordinary_envelope(k_token);
}

void BM_ReadGenerateEnvelope(benchmark::State& state) {
    const std::string body = generate_envelope();
    for (auto _ : state) {
        auto e = local::read_envelope(body);
        if (!e) state.SkipWithError("envelope refused");
        benchmark::DoNotOptimize(e);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ReadGenerateEnvelope)->Unit(benchmark::kMillisecond);

// The same with a transcript of nearly only non-ASCII text: a UTF-8 sequence every 2 or 3 bytes.
void BM_ReadNonAsciiEnvelope(benchmark::State& state) {
    const std::string body = bench::ordinary_envelope(k_token, bench::k_non_ascii_line);
    for (auto _ : state) {
        auto e = local::read_envelope(body);
        if (!e) state.SkipWithError("envelope refused");
        benchmark::DoNotOptimize(e);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadNonAsciiEnvelope)->Unit(benchmark::kMillisecond);

// The worst shapes: every value of the schema is a node, and the schema is written again in its
// sorted compact form.
void read_shape(benchmark::State& state, const std::string& body) {
    for (auto _ : state) {
        auto e = local::read_envelope(body);
        if (!e) state.SkipWithError("envelope refused");
        benchmark::DoNotOptimize(e);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
void BM_ReadTinyArraysSchema(benchmark::State& state) {
    read_shape(state, bench::tiny_arrays_envelope(k_token));
}
BENCHMARK(BM_ReadTinyArraysSchema)->Unit(benchmark::kMillisecond);
void BM_ReadSmallIntegersSchema(benchmark::State& state) {
    read_shape(state, bench::small_integers_envelope(k_token));
}
BENCHMARK(BM_ReadSmallIntegersSchema)->Unit(benchmark::kMillisecond);

// Reference: nlohmann's DOM parser on the same bytes (no depth limit, no repeated-key check).
void BM_ReferenceDomParse(benchmark::State& state) {
    const std::string body = generate_envelope();
    for (auto _ : state) {
        auto v = nlohmann::json::parse(body, nullptr, false);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReferenceDomParse)->Unit(benchmark::kMillisecond);

void BM_WriteEmbeddedReply(benchmark::State& state) {
    std::mt19937 random(7);
    std::normal_distribution<float> normal;
    local::EmbeddedReply reply;
    for (int v = 0; v < 16; ++v) {
        std::vector<float> vec(1024);
        double sum = 0;
        for (float& x : vec) {
            x = normal(random);
            sum += static_cast<double>(x) * x;
        }
        for (float& x : vec)
            x = static_cast<float>(x / std::sqrt(sum));
        reply.vectors.push_back(std::move(vec));
    }
    const local::Reply r = reply;
    std::size_t written = 0;
    for (auto _ : state) {
        std::string out;
        out.reserve(128);
        local::write_reply(out, r);
        written = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
    state.counters["body_bytes"] = static_cast<double>(written);
}
BENCHMARK(BM_WriteEmbeddedReply)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
