// Connections and the keep-alive pool of the HTTP client.

#include "ai/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <span>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace orvel::detail {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

namespace {

// When an origin already holds this many idle connections, put drops the oldest before storing a
// new one.
constexpr std::size_t k_max_idle_per_origin = 16;

// The erased handler as the streams below see it: the connection's own executor (Beast's TLS
// layer posts to a handler's executor, which the erased executor type cannot do in this Asio
// version) and the caller's cancellation slot, so that abandoning still cancels the operation.
struct StreamHandler {
    Connection::Handler inner;
    asio::any_io_executor executor;

    using executor_type = asio::any_io_executor;
    executor_type get_executor() const noexcept { return executor; }
    using cancellation_slot_type = asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept {
        return asio::get_associated_cancellation_slot(inner);
    }
    // Invoking the moved handler consumes it, so each StreamHandler completes its operation at
    // most once.
    void operator()(ErrorCode ec, std::size_t n) { std::move(inner)(ec, n); }
};

}  // namespace

bool Connection::looks_alive() {
    auto& socket = tcp().socket();
    // Bytes left in the buffer mean the server sent something after the last response, so such a
    // connection is not reused.
    if (!socket.is_open() || m_buffer.size() != 0) return false;
    char byte;
    // A non-blocking peek: 0 means the peer closed, 1 means unread data arrived, and only the
    // would-block error means an open, quiet socket.
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void Connection::start_read(asio::mutable_buffer buffer, Handler handler) {
    StreamHandler wrapped{std::move(handler), get_executor()};
    // Index 0 of the variant is the plain TCP stream and index 1 the TLS stream; start_write
    // splits the same way.
    if (auto* plain = std::get_if<0>(&m_stream)) {
        plain->async_read_some(buffer, std::move(wrapped));
    } else {
        std::get<1>(m_stream).async_read_some(buffer, std::move(wrapped));
    }
}

void Connection::start_write(Handler handler) {
    // Sends the non-empty pieces that async_write_some copied into m_write, at most its 16 slots.
    const std::span<const asio::const_buffer> pieces(m_write.data(), m_write_count);
    StreamHandler wrapped{std::move(handler), get_executor()};
    if (auto* plain = std::get_if<0>(&m_stream)) {
        plain->async_write_some(pieces, std::move(wrapped));
    } else {
        std::get<1>(m_stream).async_write_some(pieces, std::move(wrapped));
    }
}

void ask_for_quick_acks(Connection& conn) {
#ifdef TCP_QUICKACK
    const int on = 1;
    ::setsockopt(conn.tcp().socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    (void)conn;
#endif
}

std::unique_ptr<Connection> Pool::take(const std::string& key, const asio::any_io_executor& ex) {
    // The mutex lets take and put run from several threads against one pool.
    std::lock_guard lock(m_mutex);
    auto it = m_idle.find(key);
    if (it == m_idle.end()) return nullptr;
    while (!it->second.empty()) {
        auto conn = std::move(it->second.back());
        it->second.pop_back();
        // Connections are popped newest first; one made on another executor or no longer alive is
        // not returned, and the search goes on to the next, while the map entry stays even once
        // emptied.
        if (conn->tcp().get_executor() == ex && conn->looks_alive()) {
            // Flags that this connection came from the pool rather than being newly opened.
            conn->reused = true;
            return conn;
        }
    }
    return nullptr;
}

void Pool::put(const std::string& key, std::unique_ptr<Connection> conn) {
    std::lock_guard lock(m_mutex);
    auto& idle = m_idle[key];
    if (idle.size() >= k_max_idle_per_origin) idle.erase(idle.begin());
    idle.push_back(std::move(conn));
}

}  // namespace orvel::detail
