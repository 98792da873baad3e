// Connection reuse of the HTTP client: 1,000 sequential model-list GETs through one client (one
// kept-alive connection) against 1,000 GETs each through a fresh client (a new connection per
// call), against the same loopback server in the same run. Prints both times and their ratio.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ai/http.hpp"
#include "support/scripted_http_server.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
// Requests per run; the per-call figures below divide a run's seconds by this count.
constexpr int k_calls = 1000;
constexpr int k_rounds = 5;

// A new request is built for every call, so both paths pay the same cost of building requests and
// differ only in the client they send through.
orvel::HttpRequest list_models(const orvel::test::ScriptedHttpServer& server) {
    orvel::HttpRequest request;
    request.method = "GET";
    request.url = server.url("/v1/models");
    request.timeout = std::chrono::seconds(10);
    return std::move(request).header("Authorization", "Bearer 0123456789abcdef");
}

// Seconds for k_calls requests; fresh_client: one client per request.
double run(const orvel::test::ScriptedHttpServer& server, bool fresh_client) {
    // Each run gets its own io_context, and io.run() returns once the coroutine has finished its
    // k_calls requests. `seconds` is captured by reference and written only at the end of the
    // loop.
    asio::io_context io;
    double seconds = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // In the reused path every call goes through this one client. In the fresh path a
            // client is created and destroyed inside each iteration, and this one stays idle.
            orvel::SecureHttpClient shared;
            const auto start = Clock::now();
            for (int i = 0; i < k_calls; ++i) {
                orvel::Result<orvel::HttpResponse> response;
                if (fresh_client) {
                    orvel::SecureHttpClient client;
                    response = co_await client.send(list_models(server));
                } else {
                    response = co_await shared.send(list_models(server));
                }
                // Any error or non-200 status ends the process, so a printed time always covers
                // k_calls successful replies.
                if (!response || response->status != 200) {
                    std::fprintf(stderr, "request failed: %s\n",
                                 response ? "bad status" : response.error().message().c_str());
                    std::exit(1);
                }
            }
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
        },
        asio::detached);
    io.run();
    return seconds;
}

// Takes a copy and sorts it. With k_rounds = 5 the result is index 2, the middle value; with an
// even count it would be the upper middle.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    const std::string models =
        R"({"object":"list","data":[{"id":"qwen3.5-4b","object":"model","owned_by":"llamacpp",)"
        R"("created":1700000000,"meta":{"n_ctx_train":262144,"n_params":4000000000}}]})";
    orvel::test::ScriptedHttpServer server(
        orvel::test::Reply::http(200, models, {{"Content-Type", "application/json"}}));

    std::vector<double> reused;
    std::vector<double> fresh;
    // This first run's time is discarded.
    run(server, false);  // warm-up
    for (int round = 0; round < k_rounds; ++round) {
        reused.push_back(run(server, false));
        fresh.push_back(run(server, true));
    }
    const double r = median(reused);
    const double f = median(fresh);
    std::printf("connection reuse, %d sequential GET /v1/models, median of %d rounds\n", k_calls,
                k_rounds);
    std::printf("  one client (kept-alive connection): %8.1f ms  (%6.1f us per call)\n", r * 1e3,
                r * 1e6 / k_calls);
    std::printf("  fresh client per call:              %8.1f ms  (%6.1f us per call)\n", f * 1e3,
                f * 1e6 / k_calls);
    // Above 1 means fresh clients are slower: for example, 50 ms reused against 150 ms fresh
    // prints 3.00x.
    std::printf("  fresh / reused: %.2fx\n", f / r);
    // The one server handles every run, the warm-up included.
    std::printf("  server connections accepted: %zu\n", server.connections_accepted());
}
