#pragma once
// What the engine benchmarks share: raw frame and server-sent-event readers that only count
// (so that the reading side costs the same on both paths), timing and percentiles.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "system/engine_harness.hpp"

namespace orvel::engine_bench {

using namespace orvel::engine_test;
using Clock = std::chrono::steady_clock;

inline double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// A plain blocking TCP connection to 127.0.0.1 with a receive buffer.
class RawSocket {
  public:
    explicit RawSocket(std::uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect");
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawSocket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    void send_all(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send");
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Appends what arrives to `buffer`; false at the end of the stream.
    bool receive(std::string& buffer) {
        char chunk[65536];
        ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    // Ends the connection with a reset instead of an orderly close.
    void reset() {
        const linger abort{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(m_fd);
        m_fd = -1;
    }

  private:
    int m_fd = -1;
};

inline std::string frame(const std::string& body) {
    std::string out(4, '\0');
    auto n = static_cast<std::uint32_t>(body.size());
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    return out + body;
}

struct StreamFigures {
    std::size_t events = 0;  // delta replies, or content events
    Clock::duration to_first{};
    Clock::duration first_to_end{};
    bool completed = false;
};

// One streamed generate job through the runtime: counts delta frames until the terminal one.
inline StreamFigures stream_through_runtime(const Runtime& rt, const std::string& model) {
    const std::string request =
        frame(rt.generate(model, chat_request("Go", 8192), nullptr, true).dump());
    StreamFigures f;
    const auto start = Clock::now();
    Clock::time_point first;
    RawSocket socket(rt.port());
    socket.send_all(request);
    std::string buffer;
    std::size_t pos = 0;
    for (;;) {
        while (buffer.size() - pos >= 4) {
            const auto* p = reinterpret_cast<const unsigned char*>(buffer.data() + pos);
            std::size_t n = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) |
                            (std::size_t(p[2]) << 8) | p[3];
            if (buffer.size() - pos - 4 < n) break;
            std::string_view body(buffer.data() + pos + 4, n);
            pos += 4 + n;
            if (body.starts_with(R"({"type":"delta")")) {
                if (f.events++ == 0) {
                    first = Clock::now();
                    f.to_first = first - start;
                }
                continue;
            }
            f.completed = body.starts_with(R"({"type":"complete")");
            f.first_to_end = Clock::now() - first;
            return f;
        }
        if (pos > (1u << 20)) {
            buffer.erase(0, pos);
            pos = 0;
        }
        if (!socket.receive(buffer)) return f;
    }
}

// The same request sent straight to the engine: counts content events until the body ends.
inline StreamFigures stream_from_engine(std::uint16_t port, const std::string& key,
                                        const std::string& model) {
    json body = {{"messages", json::array({{{"role", "user"}, {"content", "Go"}}})},
                 {"model", model},
                 {"max_tokens", 8192},
                 {"stream", true}};
    const std::string text = body.dump();
    const std::string request =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nAuthorization: Bearer " + key +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
        "\r\n\r\n" + text;
    static constexpr std::string_view marker = R"("delta":{"content":")";
    static constexpr std::string_view end = "\r\n0\r\n\r\n";
    StreamFigures f;
    const auto start = Clock::now();
    Clock::time_point first;
    RawSocket socket(port);
    socket.send_all(request);
    std::string buffer;
    std::size_t scanned = 0;
    for (;;) {
        if (!socket.receive(buffer)) return f;
        // Markers may straddle reads: rescan the last few bytes.
        std::size_t from = scanned >= marker.size() ? scanned - marker.size() + 1 : 0;
        for (std::size_t at = buffer.find(marker, from); at != std::string::npos;
             at = buffer.find(marker, at + marker.size())) {
            if (f.events++ == 0) {
                first = Clock::now();
                f.to_first = first - start;
            }
        }
        if (buffer.ends_with(end)) {
            f.completed = true;
            f.first_to_end = Clock::now() - first;
            return f;
        }
        // Keep only a tail long enough for a marker split across reads.
        if (buffer.size() > (1u << 16)) {
            buffer.erase(0, buffer.size() - marker.size());
        }
        scanned = buffer.size();
    }
}

}  // namespace orvel::engine_bench
