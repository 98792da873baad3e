// Ping round trips against the real program: throughput and latency of connect, ping, ready,
// close, and how much a model check on the worker slows pings down.
//
//   ping_bench [seconds per phase] [rounds]     (default 2 and 3)
//
// Runs the benchmarks' own build of the program (check_bench_runtime.hpp), whose catalogue holds
// one model of 1 GiB (zero bytes, written here), with /bin/false as the engine. Prints:
// - 1 client and 32 concurrent clients: round trips per second, median and p99 latency;
// - p99 latency of one pinging client while the worker checks the 1 GiB file over and over
//   (each job checks it, then fails because the engine exits at once), divided by the p99 of
//   the same client on the idle runtime measured just before; idle and checking phases
//   alternate for a few rounds, and the figure is the median ratio (target: <= 1.5).
// Figures from a sanitized build are dominated by the sanitizers; use a release build.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "check_bench_runtime.hpp"
#include "figure.hpp"
#include "support/test_support.hpp"

namespace {

using namespace orvel::check_bench;

struct Figures {
    std::size_t count = 0;
    double seconds = 0;
    double median_us = 0;
    double p99_us = 0;
};

Figures summarise(std::vector<double> latencies_us, double seconds) {
    Figures f;
    f.count = latencies_us.size();
    f.seconds = seconds;
    if (latencies_us.empty()) return f;
    std::sort(latencies_us.begin(), latencies_us.end());
    f.median_us = latencies_us[latencies_us.size() / 2];
    f.p99_us = latencies_us[std::min(latencies_us.size() - 1, latencies_us.size() * 99 / 100)];
    return f;
}

// `clients` threads ping in a loop for `duration`; every reply is checked.
Figures ping_for(const Runtime& rt, int clients, std::chrono::milliseconds duration) {
    const std::string request = frame(rt.envelope({{"type", "ping"}}));
    const std::string expected = frame(
        R"({"type":"ready","version":"orvel-ai/1.3.0","engine":"llama-de5122d879d00d2895c36be7e0cee94105aeeabd-x86_64-metal"})");
    std::vector<std::vector<double>> per_client(static_cast<std::size_t>(clients));
    std::atomic<bool> wrong{false};
    const auto start = Clock::now();
    const auto end = start + duration;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            auto& out = per_client[static_cast<std::size_t>(c)];
            while (Clock::now() < end) {
                const auto t0 = Clock::now();
                const std::string reply = exchange(rt.port, request);
                const auto t1 = Clock::now();
                if (reply != expected) wrong = true;
                out.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            }
        });
    }
    for (auto& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (wrong) throw std::runtime_error("a ping got another reply than ready");
    std::vector<double> all;
    for (auto& v : per_client)
        all.insert(all.end(), v.begin(), v.end());
    return summarise(std::move(all), seconds);
}

void print(const char* name, const Figures& f) {
    std::printf("%-40s %8.0f round trips/s   median %8.1f us   p99 %8.1f us   (%zu)\n", name,
                static_cast<double>(f.count) / f.seconds, f.median_us, f.p99_us, f.count);
}

// Pings from one client for `phase` while one check job after another keeps the worker busy.
// Job times and wrong replies are added to `jobs` and `unexpected`.
Figures ping_while_checking(const Runtime& rt, std::chrono::milliseconds phase,
                            std::vector<double>& jobs, bool& unexpected) {
    std::atomic<bool> stop{false};
    std::atomic<bool> wrong{false};
    const std::string job = rt.generate(k_big_model);
    std::thread checker([&] {
        while (!stop) {
            const auto t0 = Clock::now();
            const std::string reply = exchange(rt.port, job);
            jobs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            // The engine (/bin/false) exits at once: the job fails after its check.
            if (reply.find(k_engine_exit) == std::string::npos) {
                wrong = true;
                std::fprintf(stderr, "unexpected job reply: %s\n", reply.c_str() + 4);
            }
        }
    });
    std::this_thread::sleep_for(50ms);  // the first check is under way
    const Figures busy = ping_for(rt, 1, phase);
    stop = true;
    // The last job's reply comes after the worker has stopped the engine: idle from here on.
    checker.join();
    if (wrong) unexpected = true;
    return busy;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const auto phase =
        std::chrono::milliseconds(static_cast<long>(1000 * (argc > 1 ? std::atof(argv[1]) : 2.0)));
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    orvel::test::TempDir dir;
    const fs::path root = dir.path() / "root";
    place_big_model(root, false);
    Runtime rt(root);

    print("1 client", ping_for(rt, 1, phase));
    print("32 concurrent clients", ping_for(rt, 32, phase));

    // Idle and checking phases alternate, so that a change in the machine's other load touches
    // both sides of a round alike; the figure is the median of the rounds' ratios.
    std::vector<double> ratios;
    std::vector<double> jobs;
    bool unexpected = false;
    for (int round = 0; round < rounds; ++round) {
        const Figures idle = ping_for(rt, 1, phase);
        const Figures busy = ping_while_checking(rt, phase, jobs, unexpected);
        std::printf("round %d\n", round + 1);
        print("  1 client, idle worker", idle);
        print("  1 client, worker checking 1 GiB", busy);
        ratios.push_back(idle.p99_us > 0 ? busy.p99_us / idle.p99_us : 0.0);
        std::printf("  p99 while checking / p99 idle: %.2f\n", ratios.back());
    }

    double mean = 0;
    for (double s : jobs)
        mean += s;
    if (!jobs.empty()) mean /= static_cast<double>(jobs.size());
    std::printf("check jobs: %zu, %.3f s each on average (%.2f GiB/s)\n", jobs.size(), mean,
                mean > 0 ? 1.0 / mean : 0.0);
    std::sort(ratios.begin(), ratios.end());
    const double ratio = ratios[ratios.size() / 2];
    std::printf("p99 while checking / p99 idle, median of %d rounds: %.2f (target <= 1.5)\n",
                rounds, ratio);
    orvel::bench::figure("ping-p99-during-check-vs-idle", ratio, "<=", 1.5);
    return unexpected ? 1 : 0;
}
