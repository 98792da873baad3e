// Streamed completion throughput. A loopback server writes N small content events, one write
// per event, as a chunked event stream. The same server is read twice in one run: raw (bytes
// off the socket, no parsing) as the reference, and through OpenAiCompatibleChat::stream with a
// callback that counts the pieces. Prints events per second of both and their ratio, for N and
// for 10 N, so a cost that grows faster than the event count shows up as a falling rate.
//
//   stream_bench [events=100000] [repeats=3]

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ai/openai_compat.hpp"
#include "figure.hpp"
#include "support/run_async.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// CPU time of the calling thread (the client's event loop), in seconds.
double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

namespace {

std::string chunk(std::string_view data) {
    char size[20];
    auto [end, ec] = std::to_chars(size, size + sizeof size, data.size(), 16);
    (void)ec;
    return std::string(size, end) + "\r\n" + std::string(data) + "\r\n";
}

// Serves every connection with the same stream of `events` content events and then [DONE];
// each event is written with its own send(), as an engine emits one token at a time.
class EventServer {
  public:
    explicit EventServer(std::size_t events) : m_events(events) {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ||
            ::listen(m_listener, 8)) {
            std::perror("listen");
            std::exit(1);
        }
        socklen_t len = sizeof addr;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~EventServer() {
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_thread.join();
    }
    std::uint16_t port() const { return m_port; }

  private:
    void run() {
        const std::string event = chunk(R"(data: {"choices":[{"delta":{"content":"ab"},)"
                                        R"("finish_reason":null,"index":0}]})"
                                        "\n\n");
        const std::string tail = chunk(R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})"
                                       "\n\ndata: [DONE]\n\n") +
                                 "0\r\n\r\n";
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
            "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        while (!m_stop) {
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0) return;
            // Read the request head and whatever body came with it; the reply does not depend
            // on it.
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            send_all(fd, head);
            for (std::size_t i = 0; i < m_events; ++i)
                send_all(fd, event);
            send_all(fd, tail);
            ::shutdown(fd, SHUT_WR);
            while (::recv(fd, buf, sizeof buf, 0) > 0) {
            }
            ::close(fd);
        }
    }
    static void send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    std::size_t m_events;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
};

// Reads the whole response without looking at it.
asio::awaitable<std::size_t> read_raw(std::uint16_t port) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    const std::string request =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    std::size_t total = 0;
    std::string buf(64 * 1024, '\0');
    for (;;) {
        auto [ec, n] =
            co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        total += n;
        if (ec) break;
    }
    co_return total;
}

struct Run {
    double rate;           // events per second, wall clock
    double cpu_per_event;  // client thread CPU seconds per event
};

struct Figures {
    Run raw;
    Run stream;
    double ratio;  // median over the repeats of stream rate / raw rate, each pair measured together
};

Run time_raw(std::uint16_t port, std::size_t events) {
    asio::io_context io;
    const double cpu0 = thread_cpu_seconds();
    const auto start = Clock::now();
    const std::size_t bytes = orvel::test::run_async(io, read_raw(port), std::chrono::minutes(5));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (bytes == 0) std::exit(1);
    const auto n = static_cast<double>(events);
    return {n / seconds, (thread_cpu_seconds() - cpu0) / n};
}

Run time_stream(orvel::OpenAiCompatibleChat& chat, std::size_t events) {
    asio::io_context io;
    std::size_t pieces = 0;
    const orvel::DeltaCallback on_delta = [&](std::string_view) { ++pieces; };
    orvel::ChatRequest request{"", {{orvel::ChatRole::User, "go", false}}, 1000000};
    const double cpu0 = thread_cpu_seconds();
    const auto start = Clock::now();
    auto answer = orvel::test::run_async(io, chat.stream(std::move(request), on_delta),
                                         std::chrono::minutes(5));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!answer || pieces != events || answer->size() != 2 * events) {
        std::fprintf(stderr, "stream failed: %s, %zu pieces\n",
                     answer ? "wrong length" : answer.error().message().c_str(), pieces);
        std::exit(1);
    }
    const auto n = static_cast<double>(events);
    return {n / seconds, (thread_cpu_seconds() - cpu0) / n};
}

Figures measure(std::size_t events, int repeats) {
    EventServer server(events);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
    orvel::OpenAiCompatibleChat chat(base, "", "bench",
                                     std::make_shared<orvel::SecureHttpClient>());
    Figures best{{0, 1e9}, {0, 1e9}, 0};
    std::vector<double> ratios;
    for (int r = 0; r < repeats; ++r) {
        const Run raw = time_raw(server.port(), events);
        const Run streamed = time_stream(chat, events);
        ratios.push_back(streamed.rate / raw.rate);
        best.raw = {std::max(best.raw.rate, raw.rate),
                    std::min(best.raw.cpu_per_event, raw.cpu_per_event)};
        best.stream = {std::max(best.stream.rate, streamed.rate),
                       std::min(best.stream.cpu_per_event, streamed.cpu_per_event)};
    }
    std::sort(ratios.begin(), ratios.end());
    best.ratio = ratios[ratios.size() / 2];
    return best;
}

void print(std::size_t events, const Figures& f) {
    std::printf(
        "%8zu events: raw %9.0f ev/s (%5.2f us cpu/ev)  stream %9.0f ev/s (%5.2f us cpu/ev)  "
        "ratio %.2f\n",
        events, f.raw.rate, f.raw.cpu_per_event * 1e6, f.stream.rate, f.stream.cpu_per_event * 1e6,
        f.ratio);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    const Figures small = measure(events, repeats);
    print(events, small);
    const Figures large = measure(10 * events, std::max(1, repeats / 2));
    print(10 * events, large);
    std::printf(
        "stream at 10x events: rate %.2f, cpu per event %.2f of the 1x figures "
        "(linear: about 1)\n",
        large.stream.rate / small.stream.rate,
        large.stream.cpu_per_event / small.stream.cpu_per_event);
    const bool ok = small.ratio >= 0.5 && large.ratio >= 0.5;
    std::printf("stream/raw ratio %s 0.5\n", ok ? "at least" : "BELOW");
    orvel::bench::figure("stream-vs-raw", std::min(small.ratio, large.ratio), ">=", 0.5);
    return ok ? 0 : 2;
}
