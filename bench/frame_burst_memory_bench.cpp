// Whether the real program gives memory back after a burst of large frames that never reach the
// worker: 12 clients at once send 1,200 frames of 1 MiB, half of them whole pings (answered
// "ready") and half cut off by a connection reset before their last byte. No job runs, so
// nothing but the server falling quiet can hand the freed heap back.
//
//   frame_burst_memory_bench [frames per client]     (default 100: 50 pings, 50 cut off)
//
// Prints the server's resident memory when idle before the burst, its peak over the burst, and
// its resident memory 2 s after the last connection closed, with its target. Use a release
// build: sanitizers dominate the figures otherwise.

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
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

constexpr double k_after_target_mib = 8.0;
constexpr int k_clients = 12;

// A ping envelope padded with white space to a whole frame.
std::string large_ping(const std::string& token) {
    std::string body =
        R"({"version":"orvel-ai/1.3.0","token":")" + token + R"(","action":{"type":"ping"})";
    body.append(orvel::bench::k_frame_bytes - body.size() - 1, ' ');
    body += '}';
    return body;
}

// Sends all of `framed` but its last byte, then resets the connection.
void send_cut_off(std::uint16_t port, const std::string& framed) {
    RawSocket socket(port);
    socket.send_all(std::string_view(framed).substr(0, framed.size() - 1));
    // Give the server the bytes to read before the reset throws them away.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    socket.reset();
}

bool ping_once(std::uint16_t port, const std::string& framed) {
    RawSocket socket(port);
    socket.send_all(framed);
    std::string reply;
    while (socket.receive(reply)) {
    }
    return reply.find(R"("type":"ready")") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    const int per_client = argc > 1 ? std::max(2, std::atoi(argv[1])) : 100;
    orvel::test::TempDir dir;
    Runtime rt(dir.path());
    const long idle_kib = rss_kib(rt.pid());
    const std::string framed = frame(large_ping(rt.token()));

    std::atomic<int> ready{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < k_clients; ++c) {
        clients.emplace_back([&] {
            for (int i = 0; i < per_client; ++i) {
                if (i % 2 == 0) {
                    if (ping_once(rt.port(), framed)) ++ready;
                } else {
                    send_cut_off(rt.port(), framed);
                }
            }
        });
    }
    for (auto& t : clients)
        t.join();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long after_kib = rss_kib(rt.pid());
    const long peak_kib = status_kib(rt.pid(), "VmHWM");

    const int pings = k_clients * ((per_client + 1) / 2);
    std::printf("%d of %d large pings answered ready, %d frames cut off\n", ready.load(), pings,
                k_clients * per_client - pings);
    std::printf("idle before the burst %.1f MiB, peak %.1f MiB, 2 s after it %.1f MiB\n",
                mib(idle_kib), mib(peak_kib), mib(after_kib));
    orvel::bench::figure("frame-burst-rss-after-2s-mib", mib(after_kib), "<=", k_after_target_mib);
    return ready == pings ? 0 : 1;
}
