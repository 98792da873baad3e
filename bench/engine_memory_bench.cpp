// 1,000 jobs in a row on one runtime: its resident memory and open descriptors after the first
// job and after the last one (they should stay flat).
//
// Usage: engine_memory_bench [jobs]

#include <cstdlib>

#include "engine_bench_support.hpp"
#include "proc_status.hpp"

using namespace orvel::engine_bench;
using orvel::bench::rss_kib;

namespace {

long open_fds(pid_t pid) {
    long n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const int jobs = argc > 1 ? std::atoi(argv[1]) : 1000;
    const std::string model = "qwen3.5-4b-q4";
    orvel::test::TempDir dir;
    Runtime rt(dir.path());
    rt.fake.script(model, {{"pieces", {"Hello", ", ", "world"}}, {"answer", "Hello, world"}});

    long first_rss = 0;
    long first_fds = 0;
    const auto start = Clock::now();
    for (int i = 0; i < jobs; ++i) {
        // Whole, streamed and embedding jobs in turn; the embedding ones switch engines.
        json reply;
        if (i % 10 == 9) {
            reply = rt.ask_one(rt.embed({"text " + std::to_string(i)}));
        } else {
            reply = rt.ask_one(rt.generate(model, chat_request("Hi"), nullptr, i % 2 == 1));
        }
        const std::string type = reply.value("type", "");
        if (type != "complete" && type != "embedded") {
            std::fprintf(stderr, "job %d: %s\n", i, reply.dump().substr(0, 200).c_str());
            return 1;
        }
        if (i == 0) {
            first_rss = rss_kib(rt.pid());
            first_fds = open_fds(rt.pid());
        }
    }
    const double seconds = micros(Clock::now() - start) / 1e6;
    std::printf("%d jobs in a row (%.1f s, %zu engine starts)\n", jobs, seconds,
                rt.fake.starts().size());
    std::printf("  resident memory: first %ld KiB, last %ld KiB\n", first_rss, rss_kib(rt.pid()));
    std::printf("  open descriptors: first %ld, last %ld\n", first_fds, open_fds(rt.pid()));
    return 0;
}
