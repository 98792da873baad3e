// Throughput of the local protocol's message codec: reading a 1 MiB generate envelope with the
// strict reader (beside nlohmann's own DOM parser on the same bytes, as a reference), and writing
// an embedded reply of 16 vectors of 1,024 values.

#include <cmath>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "local/protocol.hpp"
#include "support/json.hpp"

namespace {

using namespace orvel;

// A generate envelope of just under 1 MiB: a long transcript turn with escapes and non-ASCII
// text, some shorter turns, and a small schema.
std::string generate_envelope() {
    std::string transcript;
    const std::string line =
        "Sprecher 1: Wir besprechen das Budget f\xC3\xBCr Q3 \xE2\x80\x93 \\\"Marketing\\\" und "
        "Vertrieb.\\n\\tSpeaker 2: Agreed, let's move on \\u00e9 \xF0\x9F\x98\x80.\\n";
    std::string body;
    const std::string head =
        R"({"version":"orvel-ai/1.3.0","token":"0f3a9c2e7b5d4a1f8e6c0b9d2a7f4e1c3b8d6a0f9e2c7b4d1a8f5e3c0b6d9a2f",)"
        R"("action":{"type":"generate","client":"app","model":"qwen3.5-4b-q4","request":{)"
        R"("system":"Summarise the meeting as JSON.","turns":[)";
    const std::string tail =
        R"(],"max_tokens":2048},"schema":{"type":"object","properties":{"summary":{"type":)"
        R"("string"},"actions":{"type":"array","items":{"type":"string"}}},"required":[)"
        R"("summary","actions"]},"stream":true}})";
    for (int i = 0; i < 20; ++i) {
        transcript += R"({"role":"user","content":"Short question number )" + std::to_string(i) +
                      R"("},{"role":"assistant","content":"A short answer."},)";
    }
    std::string big = R"({"role":"user","content":")";
    const std::size_t budget =
        local::k_max_frame - head.size() - tail.size() - transcript.size() - big.size() - 2;
    while (big.size() + line.size() < budget)
        big += line;
    big += R"("})";
    return head + transcript + big + tail;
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
