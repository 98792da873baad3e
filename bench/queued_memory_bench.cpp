// The memory that large queued requests cost the real program, and whether it is given back:
// one generate job runs (the fake engine holds each whole answer for a while) while 8 more, from
// 8 clients, wait in the queue; each carries a schema that fills its 1 MiB frame with tiny
// arrays, the shape with the most values per byte.
//
//   queued_memory_bench [hold ms]     (default 600: how long the engine takes per answer)
//
// Prints the server's resident memory when idle before the burst, its peak (VmHWM) over the
// burst, and its resident memory 2 s after the last reply, with their targets. Use a release
// build: sanitizers dominate the figures otherwise.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine_bench_support.hpp"
#include "figure.hpp"
#include "proc_status.hpp"
#include "request_shapes.hpp"

using namespace orvel::engine_bench;
using orvel::bench::mib;
using orvel::bench::rss_kib;
using orvel::bench::status_kib;

namespace {

constexpr double k_peak_target_mib = 48.0;
constexpr double k_after_target_mib = 12.0;
constexpr int k_queued = 8;
constexpr const char* k_model = "qwen3.5-4b-q4";

// The whole reply frames of a job until its terminal one: the terminal body.
std::string read_terminal(RawSocket& socket) {
    std::string buffer;
    std::size_t pos = 0;
    for (;;) {
        while (buffer.size() - pos >= 4) {
            const auto* p = reinterpret_cast<const unsigned char*>(buffer.data() + pos);
            const std::size_t n = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) |
                                  (std::size_t(p[2]) << 8) | p[3];
            if (buffer.size() - pos - 4 < n) break;
            std::string body = buffer.substr(pos + 4, n);
            pos += 4 + n;
            if (!body.starts_with(R"({"type":"delta")")) return body;
        }
        if (!socket.receive(buffer)) return {};
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int hold_ms = argc > 1 ? std::max(100, std::atoi(argv[1])) : 600;
    orvel::test::TempDir dir;
    Runtime rt(dir.path());
    // The answer is valid JSON, so every job completes.
    rt.fake.script(k_model, {{"answer", "{}"}, {"delay_ms", hold_ms}});
    const long idle_kib = rss_kib(rt.pid());

    std::vector<std::unique_ptr<RawSocket>> sockets;
    const auto send_job = [&](int i) {
        const std::string body = orvel::bench::schema_envelope(
            "[]", rt.token(), "client-" + std::to_string(i), orvel::bench::k_frame_bytes);
        sockets.push_back(std::make_unique<RawSocket>(rt.port()));
        sockets.back()->send_all(frame(body));
    };
    // The first job runs once the engine has its request; the others then queue behind it.
    send_job(0);
    const bool running =
        eventually([&] { return !rt.fake.requests_to("/v1/chat/completions").empty(); }, 30s);
    if (!running) {
        std::fprintf(stderr, "the first job never reached the engine\n");
        return 1;
    }
    for (int i = 1; i <= k_queued; ++i)
        send_job(i);

    int completed = 0;
    for (auto& socket : sockets) {
        const std::string reply = read_terminal(*socket);
        if (reply.starts_with(R"({"type":"complete")")) {
            ++completed;
        } else {
            std::fprintf(stderr, "job reply: %s\n", reply.substr(0, 200).c_str());
        }
    }
    std::this_thread::sleep_for(2s);
    const long after_kib = rss_kib(rt.pid());
    const long peak_kib = status_kib(rt.pid(), "VmHWM");

    std::printf("%d of %d jobs completed; idle before the burst: %.1f MiB\n", completed,
                k_queued + 1, mib(idle_kib));
    const double peak_mib = mib(peak_kib);
    const double after_mib = mib(after_kib);
    std::printf("peak (VmHWM) %.1f MiB, 2 s after the last reply %.1f MiB\n", peak_mib, after_mib);
    orvel::bench::figure("queued-requests-peak-rss-mib", peak_mib, "<=", k_peak_target_mib);
    orvel::bench::figure("queued-requests-rss-after-2s-mib", after_mib, "<=", k_after_target_mib);
    return completed == k_queued + 1 ? 0 : 1;
}
