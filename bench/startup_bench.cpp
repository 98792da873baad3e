// Start-up cost and idle memory of the program.
//
//   startup_bench [program]     (default: the fixture build of the runtime)
//
// Prints, each as the median of 20 runs:
// - `--version`: exec to exit, the reference (process start, loader, static set-up);
// - server start: exec to runtime.json in place, on a new data root each time; and its ratio to
//   the reference;
// and the resident memory (VmRSS) of an idle server after registering and of an idle engine
// owner watching a sleeping child. Figures from a sanitized build are dominated by the
// sanitizers; use a release build for the memory targets (server <= 8 MiB, owner <= 4 MiB).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "figure.hpp"
#include "proc_status.hpp"
#include "support/test_support.hpp"

extern "C" char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvel::bench::rss_kib;
using namespace std::chrono_literals;

constexpr int k_runs = 20;
const std::string k_runtime_dir_name =
    "runtime-orvel-ai-1.3.0-llama-de5122d879d00d2895c36be7e0cee94105aeeabd-x86_64-metal";

struct Child {
    pid_t pid = -1;
    int stdin_writer = -1;
};

Child spawn(const std::string& program, const std::vector<std::string>& args, bool stdin_pipe) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int ends[2] = {-1, -1};
    if (stdin_pipe) {
        if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Child child;
    if (::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", program.c_str());
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (stdin_pipe) {
        ::close(ends[0]);
        child.stdin_writer = ends[1];
    }
    return child;
}

void end(Child& child) {
    if (child.stdin_writer >= 0) ::close(child.stdin_writer);
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
}

double median_ms(std::vector<Clock::duration> samples) {
    std::sort(samples.begin(), samples.end());
    const auto mid = samples[samples.size() / 2];
    return std::chrono::duration<double, std::milli>(mid).count();
}

bool has_child(pid_t pid) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    std::string text;
    std::getline(children, text);
    return !text.empty();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = argc > 1 ? argv[1] : orvel::test::runtime_binary().string();
    orvel::test::TempDir dir;

    std::vector<Clock::duration> version;
    for (int i = 0; i < k_runs; ++i) {
        const auto start = Clock::now();
        Child child = spawn(program, {"--version"}, false);
        ::waitpid(child.pid, nullptr, 0);
        version.push_back(Clock::now() - start);
    }

    std::vector<Clock::duration> startup;
    long server_rss = -1;
    for (int i = 0; i < k_runs; ++i) {
        const fs::path root = dir.path() / ("root" + std::to_string(i));
        const fs::path record = root / k_runtime_dir_name / "runtime.json";
        const auto start = Clock::now();
        Child child =
            spawn(program, {"--root", root.string(), "--engine", "/nonexistent/engine"}, false);
        while (!fs::exists(record)) {
            if (Clock::now() - start > 20s) {
                std::fprintf(stderr, "the server did not register within 20 s\n");
                end(child);
                return 1;
            }
            std::this_thread::sleep_for(50us);
        }
        startup.push_back(Clock::now() - start);
        if (i == k_runs - 1) {
            std::this_thread::sleep_for(500ms);  // settled and idle
            server_rss = rss_kib(child.pid);
        }
        end(child);
    }

    Child owner = spawn(program, {"--engine-owner", "/bin/sleep", "1000"}, true);
    for (int i = 0; i < 2000 && !has_child(owner.pid); ++i)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(500ms);
    const long owner_rss = rss_kib(owner.pid);
    end(owner);

    const double version_ms = median_ms(version);
    const double startup_ms = median_ms(startup);
    std::printf("program: %s\n", program.c_str());
    std::printf("--version, exec to exit (reference)  median of %d: %8.2f ms\n", k_runs,
                version_ms);
    std::printf("server, exec to runtime.json         median of %d: %8.2f ms  (%.2fx reference)\n",
                k_runs, startup_ms, startup_ms / version_ms);
    std::printf("idle server VmRSS                    %8.2f MiB  (target <= 8 MiB)\n",
                static_cast<double>(server_rss) / 1024.0);
    std::printf("idle engine owner VmRSS              %8.2f MiB  (target <= 4 MiB)\n",
                static_cast<double>(owner_rss) / 1024.0);
    orvel::bench::figure("idle-server-rss-mib", static_cast<double>(server_rss) / 1024.0, "<=", 8);
    orvel::bench::figure("idle-owner-rss-mib", static_cast<double>(owner_rss) / 1024.0, "<=", 4);
    return 0;
}
