#pragma once
// The connections of the HTTP client, plain or TLS behind one stream type, and the keep-alive
// pool that holds them between exchanges. Used by http_client.cpp only: this header exposes
// Beast, so it stays out of every other translation unit.

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace orvel::detail {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// One open connection to one origin, with the bytes read past the last response.
//
// It is itself the stream that Beast reads responses from and writes requests to: plain or TLS
// behind one type with type-erased completion handlers, so that the HTTP code is instantiated
// once rather than once per kind of stream (which doubles a heavy translation unit).
class Connection {
  public:
    using Handler =
        boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using executor_type = boost::asio::any_io_executor;

    explicit Connection(boost::beast::tcp_stream stream)
        : m_stream(std::in_place_index<0>, std::move(stream)) {}
    explicit Connection(TlsStream stream) : m_stream(std::in_place_index<1>, std::move(stream)) {}

    executor_type get_executor() { return tcp().get_executor(); }

    boost::beast::tcp_stream& tcp() {
        if (auto* plain = std::get_if<0>(&m_stream)) return *plain;
        return std::get<1>(m_stream).next_layer();
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        boost::asio::mutable_buffer first;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            first = boost::asio::mutable_buffer(*it);
            if (first.size() != 0) break;
        }
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::mutable_buffer b) {
                start_read(b, Handler(std::move(handler)));
            },
            token, first);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        m_write_count = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && m_write_count < m_write.size();
             ++it) {
            boost::asio::const_buffer b(*it);
            if (b.size() != 0) m_write[m_write_count++] = b;
        }
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler) { start_write(Handler(std::move(handler))); }, token);
    }

    boost::beast::flat_buffer& buffer() { return m_buffer; }

    // An idle connection is worth reusing only if the server has neither closed it nor sent
    // anything since the last response.
    bool looks_alive();

    bool reused = false;

  private:
    void start_read(boost::asio::mutable_buffer buffer, Handler handler);
    void start_write(Handler handler);

    // Owns the socket; closes it when dropped.
    std::variant<boost::beast::tcp_stream, TlsStream> m_stream;
    boost::beast::flat_buffer m_buffer;
    // The pieces of the one write in flight (Beast writes a message as a few buffers).
    std::array<boost::asio::const_buffer, 16> m_write{};
    std::size_t m_write_count = 0;
};

// Called once a request has been sent. After request and response traffic (an earlier exchange
// on a kept connection, or a TLS handshake) the kernel delays its acknowledgements, hoping to
// send them with our next data; a server that leaves Nagle's algorithm on then holds back
// everything it writes after the response head until that delayed acknowledgement, 40 ms
// later. Quick acknowledgements stay on until we send again, which is the next request.
void ask_for_quick_acks(Connection& conn);

// Idle keep-alive connections of one client, by origin.
class Pool {
  public:
    // An idle connection to `key` made on `ex` that still looks alive, or null.
    std::unique_ptr<Connection> take(const std::string& key,
                                     const boost::asio::any_io_executor& ex);
    void put(const std::string& key, std::unique_ptr<Connection> conn);

  private:
    std::mutex m_mutex;
    std::map<std::string, std::vector<std::unique_ptr<Connection>>> m_idle;  // owned here
};

}  // namespace orvel::detail
