// Cold start of an engine: job arrival to engine ready, without the model check and without the
// engine's own time to list its model.
// - a job that starts an engine, minus a job that reuses it, gives the runtime's start cost
//   including the check of the model file and the engine's own start;
// - the model check (ModelStore::verify of the fixture file) and the engine's own time from its
//   start to listing the model (the fake engine started directly and asked its model list every
//   millisecond) are measured in the same run and subtracted.
// Target: at most 150 ms median.
//
// Usage: engine_start_bench [rounds]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include <boost/asio/io_context.hpp>

#include "engine_bench_support.hpp"
#include "figure.hpp"
#include "local/model_store.hpp"

using namespace orvel::engine_bench;

namespace {

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// True when GET /v1/models answers 200 on the port.
bool lists_model(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[64] = {};
        ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
        ok = n > 12 &&
             std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200");
    }
    ::close(fd);
    return ok;
}

// The fake engine's own time from its start to listing its model.
double engine_listing_micros(const fs::path& model_file, const fs::path& tmpdir) {
    const std::uint16_t port = free_port();
    std::vector<std::string> args = {orvel::test::fake_llama_server_binary().string(),
                                     "--model",
                                     model_file.string(),
                                     "--host",
                                     "127.0.0.1",
                                     "--port",
                                     std::to_string(port),
                                     "--alias",
                                     "qwen3.5-4b-q4"};
    std::vector<std::string> env = {"TMPDIR=" + tmpdir.string(), "LLAMA_API_KEY=k"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    while (!lists_model(port))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double elapsed = micros(Clock::now() - start);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return elapsed;
}

double verify_micros(const fs::path& root, const std::string& id) {
    const FixtureModel m = fixture_model(id);
    const auto size = fs::file_size(model_path(root, id));
    orvel::local::CatalogModel entry{id, "", "", "", m.file, m.sha256, "", size};
    orvel::local::ModelStore store(root);
    boost::asio::io_context io;
    const auto start = Clock::now();
    auto result = orvel::test::run_async(io, store.verify(entry));
    const double elapsed = micros(Clock::now() - start);
    return result ? elapsed : -1;
}

double job_micros(const Runtime& rt, const std::string& model, bool expect_success) {
    const auto start = Clock::now();
    json reply = rt.ask_one(rt.generate(model, chat_request("Hi")));
    const double elapsed = micros(Clock::now() - start);
    if ((reply["type"] == "complete") != expect_success) {
        std::fprintf(stderr, "unexpected reply %s\n", reply.dump().c_str());
        std::exit(1);
    }
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    const std::string model = "qwen3.5-4b-q4";
    orvel::test::TempDir dir;
    Runtime rt(dir.path());
    const json fast = {{"load_ms", 0}};
    const json failing = {{"load_ms", 0}, {"chat_status", 500}, {"error_body", "{}"}};

    std::vector<double> cold;
    std::vector<double> warm;
    std::vector<double> verify;
    std::vector<double> listing;
    for (int i = 0; i < rounds; ++i) {
        rt.fake.script(model, fast);
        cold.push_back(job_micros(rt, model, true));
        warm.push_back(job_micros(rt, model, true));
        // A failed job stops the engine before its reply, so the next round starts cold
        // without a stop in its way.
        rt.fake.script(model, failing);
        job_micros(rt, model, false);
        verify.push_back(verify_micros(rt.root(), model));
        listing.push_back(engine_listing_micros(model_path(rt.root(), model), rt.fake.tmpdir));
    }
    const double start_cost = percentile(cold, 0.5) - percentile(warm, 0.5);
    const double result = start_cost - percentile(verify, 0.5) - percentile(listing, 0.5);
    std::printf("engine cold start (%d rounds, medians in milliseconds)\n", rounds);
    std::printf("  job with a new engine:      %8.2f\n", percentile(cold, 0.5) / 1e3);
    std::printf("  job with the running engine: %7.2f\n", percentile(warm, 0.5) / 1e3);
    std::printf("  model file check:           %8.2f\n", percentile(verify, 0.5) / 1e3);
    std::printf("  engine's own start to listing: %5.2f\n", percentile(listing, 0.5) / 1e3);
    std::printf("  arrival to ready, without check and listing: %.2f (target <= 150)\n",
                result / 1e3);
    orvel::bench::figure("engine-cold-start-ms", result / 1e3, "<=", 150);
    return 0;
}
