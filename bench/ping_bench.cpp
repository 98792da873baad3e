// Ping round trips against the real program: throughput and latency of connect, ping, ready,
// close, and how much a model verification on the worker slows pings down.
//
//   ping_bench [seconds per phase]     (default 3)
//
// Runs the benchmark's own build of the program, whose catalogue holds one model of 1 GiB (a
// sparse file of zero bytes created here), with /bin/false as the engine. Prints:
// - 1 client and 32 concurrent clients: round trips per second, median and p99 latency;
// - p99 latency of one pinging client while the worker verifies the 1 GiB file over and over
//   (each job verifies it, then fails because the engine exits at once), divided by the p99 of
//   the same client on the idle runtime measured just before (target: <= 2).
// Figures from a sanitized build are dominated by the sanitizers; use a release build.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

extern "C" char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* k_big_model = "qwen3.5-9b-q4";
constexpr const char* k_big_sha256 =
    "49bc20df15e412a64472421e13fe86ff1c5165e18b2afccf160d4dc19fe68a14";
constexpr const char* k_big_file = "Qwen3.5-9B-Q4_K_M.gguf";
constexpr std::uint64_t k_big_size = 1ULL << 30;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string frame(const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
    return out + body;
}

class Runtime {
  public:
    explicit Runtime(const fs::path& root) {
        const std::string program = ORVEL_PING_BENCH_RUNTIME;
        std::vector<std::string> args = {program, "--root", root.string(), "--engine",
                                         "/bin/false"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start " + program);
        }
        const auto end = Clock::now() + 20s;
        while (Clock::now() < end) {
            for (auto& entry : fs::directory_iterator(root)) {
                if (!entry.path().filename().string().starts_with("runtime-")) continue;
                json r = json::parse(read_text(entry.path() / "runtime.json"), nullptr, false);
                if (r.is_object()) {
                    port = r["port"];
                    token = r["token"];
                    return;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        throw std::runtime_error("the runtime did not register");
    }
    ~Runtime() {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    std::string envelope(const json& action) const {
        return json{{"version", "orvel-ai/1.3.0"}, {"token", token}, {"action", action}}.dump();
    }

    std::uint16_t port = 0;
    std::string token;

  private:
    pid_t m_pid = -1;
};

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("connect");
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Sends one request frame and reads until the server closes; the bytes received.
std::string exchange(std::uint16_t port, const std::string& request) {
    const int fd = connect_to(port);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        ::close(fd);
        throw std::runtime_error("send");
    }
    std::string got;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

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

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const auto phase =
        std::chrono::milliseconds(static_cast<long>(1000 * (argc > 1 ? std::atof(argv[1]) : 3.0)));
    orvel::test::TempDir dir;
    const fs::path root = dir.path() / "root";
    const fs::path model_dir = root / "models" / k_big_sha256;
    fs::create_directories(model_dir);
    {
        // All zero bytes, so the file can be sparse: its verification costs reads from the page
        // cache and the digest, not disk space.
        std::ofstream(model_dir / k_big_file).close();
        fs::resize_file(model_dir / k_big_file, k_big_size);
    }
    Runtime rt(root);

    print("1 client", ping_for(rt, 1, phase));
    print("32 concurrent clients", ping_for(rt, 32, phase));

    const Figures idle = ping_for(rt, 1, phase);
    print("1 client, idle worker", idle);

    // Keep one verification job in flight for the whole phase.
    std::atomic<bool> stop{false};
    std::atomic<int> jobs{0};
    std::atomic<bool> unexpected{false};
    std::vector<double> job_seconds;
    const std::string job = frame(
        rt.envelope({{"type", "generate"},
                     {"client", "bench"},
                     {"model", k_big_model},
                     {"request", {{"system", ""}, {"turns", json::array()}, {"max_tokens", 16}}},
                     {"schema", nullptr},
                     {"stream", false}}));
    std::thread verifier([&] {
        while (!stop) {
            const auto t0 = Clock::now();
            const std::string reply = exchange(rt.port, job);
            job_seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            // The engine (/bin/false) exits at once: the job fails after its verification.
            if (reply.find("stopped while loading the model") == std::string::npos) {
                unexpected = true;
                std::fprintf(stderr, "unexpected job reply: %s\n", reply.c_str() + 4);
            }
            ++jobs;
        }
    });
    std::this_thread::sleep_for(50ms);  // the first verification is under way
    const Figures busy = ping_for(rt, 1, phase);
    stop = true;
    verifier.join();
    print("1 client, worker verifying 1 GiB", busy);

    double mean = 0;
    for (double s : job_seconds)
        mean += s;
    if (!job_seconds.empty()) mean /= static_cast<double>(job_seconds.size());
    std::printf("verification jobs: %d, %.3f s each on average (%.2f GiB/s)\n", jobs.load(), mean,
                mean > 0 ? 1.0 / mean : 0.0);
    std::printf("p99 while verifying / p99 idle: %.2f (target <= 2)\n",
                idle.p99_us > 0 ? busy.p99_us / idle.p99_us : 0.0);
    return unexpected ? 1 : 0;
}
