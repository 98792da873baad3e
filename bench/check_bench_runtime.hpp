#pragma once
// What the benchmarks of the model check share: the benchmarks' own build of the program, whose
// catalogue is the fixture one with qwen3.5-9b-q4 replaced by a 1 GiB file of zero bytes, run
// with /bin/false as its engine (every job checks its model, starts the engine, and fails when
// the engine exits at once); blocking frame exchanges with it; and the in-memory SHA-256
// reference.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "sha256_reference.hpp"

extern "C" char** environ;

namespace orvel::check_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

inline constexpr const char* k_big_model = "qwen3.5-9b-q4";
// The digest of 1 GiB of zero bytes (the catalogue of the benchmarks' build holds it).
inline constexpr const char* k_big_sha256 =
    "49bc20df15e412a64472421e13fe86ff1c5165e18b2afccf160d4dc19fe68a14";
inline constexpr const char* k_big_file = "Qwen3.5-9B-Q4_K_M.gguf";
inline constexpr std::uint64_t k_big_size = 1ULL << 30;
inline constexpr std::size_t k_block = 131'072;
inline constexpr const char* k_engine_exit = "stopped while loading the model";

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the 1 GiB model of zero bytes in place under `root`. `sparse`: as a hole, which costs
// no disk space; otherwise written out, so that its pages are in the page cache like those of a
// model the application has just placed.
inline void place_big_model(const fs::path& root, bool sparse) {
    const fs::path dir = root / "models" / k_big_sha256;
    fs::create_directories(dir);
    const fs::path file = dir / k_big_file;
    if (sparse) {
        std::ofstream(file).close();
        fs::resize_file(file, k_big_size);
        return;
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const std::vector<char> zeros(1 << 20, '\0');
    for (std::uint64_t done = 0; done < k_big_size; done += zeros.size()) {
        out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    out.close();
    if (!out) throw std::runtime_error("cannot write the 1 GiB model");
}

inline std::string frame(const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
    return out + body;
}

// The benchmarks' build of the program serving `root`, with /bin/false as its engine.
class Runtime {
  public:
    explicit Runtime(const fs::path& root) {
        const std::string program = ORVEL_CHECK_BENCH_RUNTIME;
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
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    std::string envelope(const json& action) const {
        return json{{"version", "orvel-ai/1.3.0"}, {"token", token}, {"action", action}}.dump();
    }
    // A generate request frame for `model`.
    std::string generate(const std::string& model) const {
        return frame(
            envelope({{"type", "generate"},
                      {"client", "bench"},
                      {"model", model},
                      {"request", {{"system", ""}, {"turns", json::array()}, {"max_tokens", 16}}},
                      {"schema", nullptr},
                      {"stream", false}}));
    }

    std::uint16_t port = 0;
    std::string token;

  private:
    pid_t m_pid = -1;
};

inline int connect_to(std::uint16_t port) {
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
inline std::string exchange(std::uint16_t port, const std::string& request) {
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

using bench::in_memory_sha256_seconds;

}  // namespace orvel::check_bench
