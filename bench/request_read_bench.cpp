// Reading a whole request in the real program: the time from connecting to the Unauthorized
// reply for a 1 MiB request body with a wrong token (the body is read in full, strictly, before
// the token is looked at), per shape of body, as MB/s.
//
//   request_read_bench [runs per shape]     (default 21)
//
// Runs the fixture build of the program (its engine is never started). Prints the median of the
// runs of each shape after two warm-up runs, and the time of a tiny request (a ping with a wrong
// token) as the fixed cost of a connection. Use a release build.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine_bench_support.hpp"
#include "figure.hpp"
#include "request_shapes.hpp"

using namespace orvel::engine_bench;

namespace {

constexpr double k_target_mb_per_s = 100.0;
// Of the right length, so that only its bytes differ from the runtime's token.
const std::string k_wrong_token(64, '0');

// One request on a new connection: the time until its whole reply frame has arrived, which must
// be the Unauthorized failure.
Clock::duration time_to_reply(std::uint16_t port, const std::string& request) {
    const auto start = Clock::now();
    RawSocket socket(port);
    socket.send_all(request);
    std::string buffer;
    for (;;) {
        if (buffer.size() >= 4) {
            const auto* p = reinterpret_cast<const unsigned char*>(buffer.data());
            const std::size_t n = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) |
                                  (std::size_t(p[2]) << 8) | p[3];
            if (buffer.size() >= 4 + n) break;
        }
        if (!socket.receive(buffer)) break;
    }
    const auto elapsed = Clock::now() - start;
    if (buffer.find("Unauthorized") == std::string::npos) {
        std::fprintf(stderr, "unexpected reply: %s\n", buffer.substr(0, 200).c_str());
        std::exit(1);
    }
    return elapsed;
}

double median_ms(const std::uint16_t port, const std::string& request, int runs) {
    for (int i = 0; i < 2; ++i)
        (void)time_to_reply(port, request);
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i)
        ms.push_back(micros(time_to_reply(port, request)) / 1000.0);
    return percentile(ms, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    orvel::test::TempDir dir;
    Runtime rt(dir.path());

    const std::string ping = R"({"version":"orvel-ai/1.3.0","token":")" + k_wrong_token +
                             R"(","action":{"type":"ping"}})";
    const double fixed_ms = median_ms(rt.port(), frame(ping), runs);
    std::printf("tiny request (fixed cost of a connection): %.3f ms\n", fixed_ms);

    struct Shape {
        const char* name;
        std::string body;
    };
    const Shape shapes[] = {
        {"tiny-arrays", orvel::bench::tiny_arrays_envelope(k_wrong_token)},
        {"small-integers", orvel::bench::small_integers_envelope(k_wrong_token)},
        {"ordinary", orvel::bench::ordinary_envelope(k_wrong_token)},
        {"non-ascii",
         orvel::bench::ordinary_envelope(k_wrong_token, orvel::bench::k_non_ascii_line)},
    };
    for (const Shape& shape : shapes) {
        const double ms = median_ms(rt.port(), frame(shape.body), runs);
        const double mb_per_s = static_cast<double>(shape.body.size()) / 1e6 / (ms / 1000.0);
        std::printf("%s: %zu bytes, median %.2f ms, %.0f MB/s\n", shape.name, shape.body.size(), ms,
                    mb_per_s);
        const std::string name = std::string("request-read-") + shape.name + "-mb-per-s";
        orvel::bench::figure(name.c_str(), mb_per_s, ">=", k_target_mb_per_s);
    }
    return 0;
}
