// The time a child's start holds the loop's thread: ChildProcess::spawn (with the engine owner's
// options: stdin pipe, own process group, death with its parent) against posix_spawn of the same
// program in the same run, once from a small process and once with 64 MiB resident. Each figure
// is the median of 300 starts of /bin/true; the child is collected outside the measured time.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "figure.hpp"
#include "support/process.hpp"

extern "C" char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int k_starts = 300;
constexpr const char* k_program = "/bin/true";

double median_ms(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

double ours_ms(boost::asio::io_context& io) {
    orvel::SpawnOptions options;
    options.program = k_program;
    options.env = orvel::current_environment();
    options.stdin_pipe = true;
    options.new_process_group = true;
    options.parent_death_signal = SIGCONT;
    std::vector<double> samples;
    for (int i = 0; i < k_starts; ++i) {
        const auto start = Clock::now();
        auto child = orvel::ChildProcess::spawn(io.get_executor(), options);
        const auto end = Clock::now();
        if (!child) {
            std::fprintf(stderr, "spawn failed: %s\n", child.error().message().c_str());
            std::exit(1);
        }
        samples.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        // Dropped, the child is killed; the loop collects it before the next start, as the
        // reference waits for each of its own.
        { orvel::ChildProcess dropped = std::move(*child); }
        io.restart();
        io.run();
    }
    return median_ms(std::move(samples));
}

double reference_ms() {
    char* argv[] = {const_cast<char*>(k_program), nullptr};
    std::vector<double> samples;
    for (int i = 0; i < k_starts; ++i) {
        pid_t pid = 0;
        const auto start = Clock::now();
        const int rc = ::posix_spawn(&pid, k_program, nullptr, nullptr, argv, environ);
        const auto end = Clock::now();
        if (rc != 0) {
            std::fprintf(stderr, "posix_spawn failed: %s\n", std::strerror(rc));
            std::exit(1);
        }
        samples.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        ::waitpid(pid, nullptr, 0);
    }
    return median_ms(std::move(samples));
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    boost::asio::io_context io(1);
    for (const bool large : {false, true}) {
        std::vector<char> resident;
        if (large) resident.assign(64U << 20, 1);  // touched: every page is resident
        const double reference = reference_ms();
        const double ours = ours_ms(io);
        std::printf("%s: spawn %.3f ms, posix_spawn %.3f ms (medians of %d starts)\n",
                    large ? "64 MiB resident" : "small process", ours, reference, k_starts);
        orvel::bench::figure(large ? "spawn-over-posix-spawn-64mib" : "spawn-over-posix-spawn",
                             ours / reference, "<=", 1.0);
        if (!resident.empty() && resident[resident.size() / 2] != 1) return 1;
    }
    return 0;
}
