/*
 * Implements the scripted server. Runner owns an io_context, a loopback acceptor and the thread
 * that runs the loop. accept_loop spawns one serve coroutine per connection, numbered in accept
 * order. Each serve loop parses a request with read_request, asks the handler for a Reply, records
 * the request, performs the writes in order (waiting out each delay), then keeps reading, closes
 * or drains according to After. The recorded requests and counters live in the owning server under
 * m_mutex, and every record_ call notifies m_changed so that wait_until wakes.
 */
#include "support/scripted_http_server.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace orvel::test {

namespace asio = boost::asio;
using asio::ip::tcp;
// Awaited operations complete with an (error_code, result) tuple instead of throwing, so a peer
// that goes away is checked as a value.
constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// ASCII-only case folding; strings of different lengths never compare equal.
bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Strips spaces and tabs from both ends, e.g. " \tchunked " becomes "chunked".
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

// Linear scan where the first match wins, so for a repeated field the earlier value is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(headers, [&](const auto& h) { return iequals(h.first, name); }));
}

Reply Reply::raw(std::string bytes, After after) {
    Reply r;
    // One write with zero delay, so serve starts no timer before it.
    r.writes.push_back({{}, std::move(bytes)});
    r.after = after;
    return r;
}

// Content-Length is computed from the body, e.g. {"ok":true} is 11 bytes and gives
// "Content-Length: 11"; Close also adds "Connection: close" so the client expects the end of the
// stream.
Reply Reply::http(int status, std::string_view body,
                  std::vector<std::pair<std::string, std::string>> headers, After after) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
    for (const auto& [n, v] : headers)
        out += n + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (after == After::Close) out += "Connection: close\r\n";
    out += "\r\n";
    out += body;
    return raw(std::move(out), after);
}

// The head carries no body and After stays KeepAlive; the chunks come from later then() calls.
Reply Reply::chunked_head(int status, std::vector<std::pair<std::string, std::string>> headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
    for (const auto& [n, v] : headers)
        out += n + ": " + v + "\r\n";
    out += "Transfer-Encoding: chunked\r\n\r\n";
    return raw(std::move(out));
}

// The size line is hexadecimal, e.g. 26 bytes of data give "1a\r\n" followed by the data and
// "\r\n"; a 64-bit size needs at most 16 hex digits, which fits in the 20 chars.
std::string Reply::chunk(std::string_view data) {
    char size[20];
    auto [end, ec] = std::to_chars(size, size + sizeof size, data.size(), 16);
    (void)ec;
    return std::string(size, end) + "\r\n" + std::string(data) + "\r\n";
}

std::string Reply::last_chunk() {
    return "0\r\n\r\n";
}

// The rvalue overload lets a chain on a temporary return the Reply by value, and the lvalue
// overload below appends in place.
Reply Reply::then(std::string bytes, std::chrono::milliseconds delay) && {
    writes.push_back({delay, std::move(bytes)});
    return std::move(*this);
}

Reply& Reply::then(std::string bytes, std::chrono::milliseconds delay) & {
    writes.push_back({delay, std::move(bytes)});
    return *this;
}

// Owns everything the server thread touches; it is destroyed only after that thread has joined.
struct ScriptedHttpServer::Runner {
    explicit Runner(ScriptedHttpServer& owner)
        : server(owner), acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

    ScriptedHttpServer& server;
    asio::io_context io;
    // Bound to port 0 in the constructor, so the system picks a free port and the port is known
    // before the thread starts.
    tcp::acceptor acceptor;
    std::thread thread;
    // Touched only by accept_loop on the server thread, so it needs no lock.
    std::size_t next_connection = 0;

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(k_tuple);
            // Any accept error ends the loop for good.
            if (ec) co_return;
            // Counted before serving, so a connection that never sends a request still shows in
            // connections_accepted.
            server.record_accept();
            asio::co_spawn(io, serve(std::move(socket), next_connection++), asio::detached);
        }
    }

    // Reads more bytes into buf; false at end of stream or on an error (the client is gone).
    static asio::awaitable<bool> fill(tcp::socket& socket, std::string& buf) {
        char tmp[16384];
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(tmp), k_tuple);
        if (ec) co_return false;
        buf.append(tmp, n);
        co_return true;
    }

    // Reads one request from socket (buf holds bytes already received). nullopt when the
    // client went away first.
    asio::awaitable<std::optional<RecordedRequest>> read_request(tcp::socket& socket,
                                                                 std::string& buf) {
        std::size_t head_end;
        // Waits for the whole header block; bytes of the body or of a pipelined next request may
        // already follow it in buf.
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
            if (!co_await fill(socket, buf)) co_return std::nullopt;
        }
        RecordedRequest request;
        std::string_view head(buf.data(), head_end);
        auto line_end = head.find("\r\n");
        std::string_view request_line = head.substr(0, line_end);
        auto sp1 = request_line.find(' ');
        // E.g. "GET /v1/models HTTP/1.1" gives method "GET" and target "/v1/models"; a line
        // without a space becomes the method as a whole, with an empty target.
        auto sp2 = request_line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
        request.method = std::string(request_line.substr(0, sp1));
        if (sp1 != std::string_view::npos) {
            request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
        }
        std::string_view rest =
            line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
        while (!rest.empty()) {
            auto e = rest.find("\r\n");
            std::string_view line = rest.substr(0, e);
            rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
            auto colon = line.find(':');
            // A header line without a colon is skipped.
            if (colon == std::string_view::npos) continue;
            request.headers.emplace_back(std::string(line.substr(0, colon)),
                                         std::string(trim_ows(line.substr(colon + 1))));
        }
        // Drops the head and its blank line, so buf starts at the body.
        buf.erase(0, head_end + 4);

        auto te = request.header("transfer-encoding");
        // Chunked coding is checked before Content-Length, so when both are present the chunked
        // framing is used.
        if (te && iequals(trim_ows(*te), "chunked")) {
            for (;;) {
                std::size_t e;
                while ((e = buf.find("\r\n")) == std::string::npos) {
                    if (!co_await fill(socket, buf)) co_return std::nullopt;
                }
                std::size_t size = 0;
                // Parses leading hex digits, e.g. "1a" gives 26; a size line that does not parse
                // leaves size 0 and is taken as the last chunk.
                std::from_chars(buf.data(), buf.data() + e, size, 16);
                buf.erase(0, e + 2);
                // Each chunk needs its data plus the CRLF after it.
                while (buf.size() < size + 2) {
                    if (!co_await fill(socket, buf)) co_return std::nullopt;
                }
                request.body.append(buf, 0, size);
                buf.erase(0, size + 2);
                if (size == 0) break;  // trailers are not supported; none are sent
            }
        } else if (auto cl = request.header("content-length")) {
            std::size_t length = 0;
            // A missing or unparsable length reads as 0, giving an empty body.
            std::from_chars(cl->data(), cl->data() + cl->size(), length);
            while (buf.size() < length) {
                if (!co_await fill(socket, buf)) co_return std::nullopt;
            }
            // Bytes past the body stay in buf for the next request on this connection.
            request.body = buf.substr(0, length);
            buf.erase(0, length);
        }
        co_return request;
    }

    asio::awaitable<void> serve(tcp::socket socket, std::size_t index) {
        std::string buf;
        for (;;) {
            auto request = co_await read_request(socket, buf);
            if (!request) {
                // The client left before sending a complete request; its partial bytes count as
                // stray and the close as one made by the client.
                server.record_stray(buf.size());
                server.record_close();
                co_return;
            }
            request->connection = index;
            // The handler runs on the server thread without m_mutex held.
            Reply reply = server.m_handler(*request);
            // Recorded before any reply bytes are written, so a test waiting on the request count
            // can wake before the response arrives.
            server.record_request(std::move(*request));
            for (auto& w : reply.writes) {
                if (w.delay.count() > 0) {
                    // The timer runs on the same io_context, so other connections keep being
                    // served during the pause.
                    asio::steady_timer timer(io, w.delay);
                    co_await timer.async_wait(k_tuple);
                }
                auto [ec, n] = co_await asio::async_write(socket, asio::buffer(w.bytes), k_tuple);
                if (ec) {
                    // A failed write is counted as a close by the client.
                    server.record_close();
                    co_return;
                }
            }
            switch (reply.after) {
                case Reply::After::KeepAlive:
                    break;
                case Reply::After::Close: {
                    boost::system::error_code ignored;
                    // Errors are ignored because the peer may already be gone.
                    socket.shutdown(tcp::socket::shutdown_send, ignored);
                    socket.close(ignored);
                    co_return;
                }
                case Reply::After::Hold:
                    // Swallow whatever comes until the client leaves.
                    while (co_await fill(socket, buf)) {
                    }
                    // Under Hold every byte received after the reply is stray.
                    server.record_stray(buf.size());
                    server.record_close();
                    co_return;
            }
        }
    }
};

ScriptedHttpServer::ScriptedHttpServer(ReplyHandler handler)
    : m_handler(std::move(handler)), m_runner(std::make_unique<Runner>(*this)) {
    // The acceptor is already bound, so the port is known at once; the accept loop is spawned
    // before run() so the loop has work and does not return immediately.
    m_port = m_runner->acceptor.local_endpoint().port();
    asio::co_spawn(m_runner->io, m_runner->accept_loop(), asio::detached);
    m_runner->thread = std::thread([r = m_runner.get()] { r->io.run(); });
}

ScriptedHttpServer::ScriptedHttpServer(Reply reply)
    : ScriptedHttpServer([reply = std::move(reply)](const RecordedRequest&) { return reply; }) {}

ScriptedHttpServer::~ScriptedHttpServer() {
    // stop() makes run() return; the join comes before the reset so the thread never touches a
    // destroyed io_context.
    m_runner->io.stop();
    m_runner->thread.join();
    // Destroying the io_context destroys the suspended connection coroutines, which closes
    // their sockets.
    m_runner.reset();
}

std::string ScriptedHttpServer::url(std::string_view path) const {
    // The path is appended as given; the default is "/".
    return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

std::vector<RecordedRequest> ScriptedHttpServer::requests() const {
    // Returns a copy taken under the lock, so the caller can inspect it while the server goes on
    // recording.
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::size_t ScriptedHttpServer::connections_accepted() const {
    std::lock_guard lock(m_mutex);
    return m_accepted;
}

std::size_t ScriptedHttpServer::connections_closed_by_client() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

std::size_t ScriptedHttpServer::stray_bytes() const {
    std::lock_guard lock(m_mutex);
    return m_stray;
}

bool ScriptedHttpServer::wait_until(const std::function<bool()>& pred,
                                    std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    // wait_for re-checks pred under m_mutex on every notify and returns its last result; because
    // the lock is held, pred must use the _unlocked accessors.
    return m_changed.wait_for(lock, limit, pred);
}

void ScriptedHttpServer::record_request(RecordedRequest request) {
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(std::move(request));
    }
    // Notifies after releasing the lock, so woken waiters do not block straight away on the mutex.
    m_changed.notify_all();
}

void ScriptedHttpServer::record_accept() {
    {
        std::lock_guard lock(m_mutex);
        ++m_accepted;
    }
    m_changed.notify_all();
}

void ScriptedHttpServer::record_close() {
    {
        std::lock_guard lock(m_mutex);
        ++m_closed;
    }
    m_changed.notify_all();
}

void ScriptedHttpServer::record_stray(std::size_t n) {
    // Zero is skipped, so no waiter is woken for nothing.
    if (n == 0) return;
    {
        std::lock_guard lock(m_mutex);
        m_stray += n;
    }
    m_changed.notify_all();
}

}  // namespace orvel::test
