// The HTTP/1.1 exchange on Boost.Beast, on the executor of the calling coroutine: requests
// written and response heads read on pooled or new connections (connection.cpp), bodies read
// whole or as a stream, and the lines of a streamed body.
//
// Time limits are deadlines on Beast's tcp_stream (each operation is given the same absolute
// expiry, so the limit covers the whole exchange) and, for name resolution, the connect deadline
// that resolve_until waits against (resolver.cpp). No operation is raced here: every wait is a
// single cancellable operation, so a caller that abandons us (its own race, a cancelled job)
// stops the exchange at once, and the connection in use is closed, never pooled.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "ai/abandoned.hpp"
#include "ai/ascii.hpp"
#include "ai/connection.hpp"
#include "ai/http.hpp"
#include "ai/policy.hpp"
#include "ai/resolver.hpp"
#include "ai/tls.hpp"
#include "ai/url.hpp"
#include "support/text.hpp"

namespace orvel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
using detail::Connection;
using detail::Pool;
using detail::TlsStream;

namespace {

constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds k_default_request_limit{900};
// Longer limits than this are treated as none (and cannot overflow the clock).
constexpr std::chrono::hours k_unlimited{24 * 365 * 10};
constexpr std::size_t k_chunk_size = 64 * 1024;
constexpr std::uint32_t k_header_limit = 64 * 1024;

using Deadline = std::optional<Clock::time_point>;
template <class T>
using Outcome = std::expected<T, TransportFailure>;

// ---- HTTP syntax ---------------------------------------------------------------------------

bool is_tchar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    return !s.empty() &&
           std::ranges::all_of(s, [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// A field value we are willing to send: no control characters other than tab.
bool is_sendable_value(std::string_view v) {
    return std::ranges::all_of(v, [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c != 0x7F);
    });
}

bool has_header(const HeaderList& headers, std::string_view lower_name) {
    return std::ranges::any_of(headers,
                               [&](const auto& h) { return ascii_lower(h.first) == lower_name; });
}

// One response field as a pair, or nothing when its value holds anything but visible ASCII and
// tab.
std::optional<std::pair<std::string, std::string>> header_pair(std::string_view name,
                                                               std::string_view value) {
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
    }
    return std::pair(ascii_lower(name), std::string(value));
}

// The fields of one name together in arrival order, names in the order of first appearance.
HeaderList response_headers(const bhttp::fields& fields) {
    std::vector<std::string> names;
    for (const auto& f : fields) {
        std::string name = ascii_lower(f.name_string());
        if (std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
    }
    HeaderList out;
    for (const auto& name : names) {
        for (const auto& f : fields) {
            if (ascii_lower(f.name_string()) != name) continue;
            if (auto pair = header_pair(f.name_string(), f.value()))
                out.push_back(std::move(*pair));
        }
    }
    return out;
}

bool is_timeout(const ErrorCode& ec) {
    return ec == beast::error::timeout || ec == asio::error::timed_out;
}

void set_expiry(beast::tcp_stream& stream, const Deadline& deadline) {
    if (deadline) {
        stream.expires_at(*deadline);
    } else {
        stream.expires_never();
    }
}

// Where a request goes, worked out from its URL.
struct Target {
    bool tls = false;
    std::string host;  // for the resolver or as an address text (IPv6 without brackets)
    bool host_is_ip = false;
    std::uint16_t port = 0;
    std::string host_header;
    std::string path_and_query;
    std::string pool_key;
};

std::optional<Target> target_of(std::string_view url_text) {
    auto url = parse_url(url_text);
    if (!url || !url->host || (url->scheme != "http" && url->scheme != "https")) {
        return std::nullopt;
    }
    Target t;
    t.tls = url->scheme == "https";
    t.port = *url->effective_port();
    switch (url->host->kind) {
        case UrlHost::Kind::Ipv4:
            t.host = url->host->serialize();
            t.host_is_ip = true;
            break;
        case UrlHost::Kind::Ipv6:
            t.host = serialize_ipv6(url->host->ipv6);
            t.host_is_ip = true;
            break;
        case UrlHost::Kind::Domain:
            t.host = url->host->text;
            break;
        default:
            return std::nullopt;
    }
    t.host_header = url->host->serialize();
    if (url->port) t.host_header += ':' + std::to_string(*url->port);
    t.path_and_query = url->path_and_query();
    t.pool_key = url->scheme + "://" + url->host->serialize() + ':' + std::to_string(t.port);
    return t;
}

using Parser = bhttp::response_parser<bhttp::buffer_body>;

std::unique_ptr<Parser> new_parser(bool head_request) {
    auto parser = std::make_unique<Parser>();
    parser->body_limit(boost::none);  // the time limit is the only bound
    parser->header_limit(k_header_limit);
    if (head_request) parser->skip(true);
    return parser;
}

}  // namespace

// ---- the client ----------------------------------------------------------------------------

HttpClientConfig secure_client_builder() {
    HttpClientConfig config;
    config.resolver = std::make_shared<const EndpointResolver>();
    return config;
}

namespace detail {

class HttpStreamImpl {
  public:
    HttpStreamImpl(std::unique_ptr<Connection> conn, std::unique_ptr<Parser> parser,
                   std::weak_ptr<Pool> pool, std::string pool_key, std::string url,
                   Deadline deadline)
        : m_conn(std::move(conn)),
          m_parser(std::move(parser)),
          m_pool(std::move(pool)),
          m_pool_key(std::move(pool_key)),
          m_url(std::move(url)),
          m_deadline(deadline) {
        m_status = static_cast<std::uint16_t>(m_parser->get().result_int());
        m_headers = response_headers(m_parser->get().base());
        // Interim and switching responses leave the connection in no state to reuse.
        m_reusable = m_status >= 200;
    }

    // A response whose body has been read to its end gives its connection back even when the
    // holder never asked for the (empty) rest.
    ~HttpStreamImpl() {
        if (m_conn && m_parser->is_done()) release();
    }

    std::uint16_t status() const { return m_status; }
    const HeaderList& headers() const { return m_headers; }
    const std::string& url() const { return m_url; }

    // Appends the next body bytes to `out`: true when there were some, false at the end of the
    // body. After a failure the connection is closed.
    //
    // What is already in the connection's buffer is parsed here, as many chunks as fit in one
    // piece, and the socket is read only when nothing complete is buffered. Beast's own read
    // parses a single chunk per call (reading the head turns its eager mode off), which costs a
    // trip through the event loop per event when the server is ahead of us; turning eager mode
    // on instead makes it wait for the rest of a chunk that has only partly arrived, holding
    // back the complete ones before it.
    asio::awaitable<Outcome<bool>> read_into(std::string& out) {
        if (!m_conn) co_return false;
        if (m_chunk.empty()) m_chunk.resize(k_chunk_size);
        auto& body = m_parser->get().body();
        body.data = m_chunk.data();
        body.size = m_chunk.size();
        while (!m_parser->is_done()) {
            if (ORVEL_HTTP_ABANDONED) {
                m_conn.reset();
                co_return std::unexpected(TransportFailure::Other);
            }
            if (!parse_buffered()) {
                m_conn.reset();
                co_return std::unexpected(TransportFailure::Other);
            }
            if (body.size != m_chunk.size() || m_parser->is_done()) break;
            set_expiry(m_conn->tcp(), m_deadline);
            auto [ec, n] =
                co_await bhttp::async_read_some(*m_conn, m_conn->buffer(), *m_parser, k_tuple);
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) {
                m_conn.reset();
                co_return std::unexpected(is_timeout(ec) ? TransportFailure::TimedOut
                                                         : TransportFailure::Other);
            }
        }
        const std::size_t got = m_chunk.size() - body.size;
        if (m_parser->is_done()) release();
        out.append(m_chunk.data(), got);
        co_return got > 0;
    }

    // The next body bytes; nullopt at the end.
    asio::awaitable<Outcome<std::optional<std::string>>> read_chunk() {
        std::string bytes;
        auto more = co_await read_into(bytes);
        if (!more) co_return std::unexpected(more.error());
        if (!*more) co_return std::nullopt;
        co_return std::optional<std::string>(std::move(bytes));
    }

  private:
    // Feeds the buffered bytes to the parser one step at a time (a chunk head, a chunk's data,
    // the end), without waiting, until the body buffer is full, the bytes left are an
    // unfinished step or the message is complete. False when the bytes are no valid message.
    bool parse_buffered() {
        auto& buffer = m_conn->buffer();
        const auto& body = m_parser->get().body();
        while (buffer.size() != 0 && body.size != 0 && !m_parser->is_done()) {
            ErrorCode ec;
            const std::size_t used = m_parser->put(buffer.data(), ec);
            buffer.consume(used);
            if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) return true;
            if (ec) return false;
            if (used == 0) return true;
        }
        return true;
    }

    // Back to the pool when the response ended cleanly and both sides keep the connection.
    void release() {
        auto conn = std::move(m_conn);
        if (!conn || !m_reusable || !m_parser->is_done() || !m_parser->get().keep_alive()) return;
        if (conn->buffer().size() != 0) return;
        if (auto pool = m_pool.lock()) pool->put(m_pool_key, std::move(conn));
    }

    std::unique_ptr<Connection> m_conn;  // in use by this response until its end or a failure
    std::unique_ptr<Parser> m_parser;
    std::weak_ptr<Pool> m_pool;
    std::string m_pool_key;
    std::string m_url;
    Deadline m_deadline;
    std::uint16_t m_status = 0;
    HeaderList m_headers;
    bool m_reusable = true;
    std::vector<char> m_chunk;
};

class HttpClientImpl {
  public:
    explicit HttpClientImpl(HttpClientConfig config)
        : m_config(std::move(config)), m_pool(std::make_shared<Pool>()) {
        if (!m_config.resolver) m_config.resolver = std::make_shared<const EndpointResolver>();
        if (!m_config.extra_root_pem.empty())
            m_tls = detail::make_tls_context(m_config.extra_root_pem);
    }

    // Sends the request and reads the response head. The method must already be a token.
    asio::awaitable<Outcome<std::unique_ptr<HttpStreamImpl>>> start(HttpRequest request,
                                                                    Deadline deadline) {
        auto target = target_of(request.url);
        if (!target) co_return std::unexpected(TransportFailure::Other);
        for (const auto& [name, value] : request.headers) {
            if (!is_token(name) || !is_sendable_value(value)) {
                co_return std::unexpected(TransportFailure::Other);
            }
        }

        bhttp::request<bhttp::string_body> message;
        message.version(11);
        message.method_string(request.method);
        message.target(target->path_and_query);
        if (!has_header(request.headers, "host")) {
            message.insert(bhttp::field::host, target->host_header);
        }
        for (const auto& [name, value] : request.headers)
            message.insert(name, value);
        if (!has_header(request.headers, "user-agent")) {
            message.insert(bhttp::field::user_agent, m_config.user_agent);
        }
        if (!has_header(request.headers, "accept")) message.insert(bhttp::field::accept, "*/*");
        if (request.body) {
            message.set(bhttp::field::content_length, std::to_string(request.body->size()));
            message.body() = std::move(*request.body);
        }
        const bool head_request = request.method == "HEAD";

        auto ex = co_await asio::this_coro::executor;
        // A pooled connection may have been closed by the server just as we took it. When it
        // fails before any byte of a response arrived, the request goes once more on a new
        // connection.
        for (int attempt = 0;; ++attempt) {
            std::unique_ptr<Connection> conn;
            if (attempt == 0) conn = m_pool->take(target->pool_key, ex);
            if (ORVEL_HTTP_ABANDONED) co_return std::unexpected(TransportFailure::Other);
            if (!conn) {
                auto made = co_await connect(*target, deadline);
                if (!made) co_return std::unexpected(made.error());
                conn = std::move(*made);
            }
            const bool retry_allowed = conn->reused;

            if (ORVEL_HTTP_ABANDONED) co_return std::unexpected(TransportFailure::Other);
            set_expiry(conn->tcp(), deadline);
            auto [write_ec, written] = co_await bhttp::async_write(*conn, message, k_tuple);
            if (write_ec) {
                if (retry_allowed && !is_timeout(write_ec) &&
                    write_ec != asio::error::operation_aborted) {
                    continue;
                }
                co_return std::unexpected(is_timeout(write_ec) ? TransportFailure::TimedOut
                                                               : TransportFailure::Other);
            }

            ask_for_quick_acks(*conn);

            auto parser = new_parser(head_request);
            for (;;) {
                if (ORVEL_HTTP_ABANDONED) co_return std::unexpected(TransportFailure::Other);
                set_expiry(conn->tcp(), deadline);
                auto [read_ec, read] =
                    co_await bhttp::async_read_header(*conn, conn->buffer(), *parser, k_tuple);
                if (read_ec) {
                    if (retry_allowed && !parser->got_some() && !is_timeout(read_ec) &&
                        read_ec != asio::error::operation_aborted) {
                        break;
                    }
                    co_return std::unexpected(is_timeout(read_ec) ? TransportFailure::TimedOut
                                                                  : TransportFailure::Other);
                }
                const unsigned status = parser->get().result_int();
                if (status >= 100 && status < 200 && status != 101) {
                    parser = new_parser(head_request);  // interim response: the real one follows
                    continue;
                }
                co_return std::make_unique<HttpStreamImpl>(std::move(conn), std::move(parser),
                                                           m_pool, target->pool_key,
                                                           std::move(request.url), deadline);
            }
        }
    }

  private:
    // A new connection within the connect limit: resolution, TCP and the TLS handshake.
    asio::awaitable<Outcome<std::unique_ptr<Connection>>> connect(const Target& target,
                                                                  Deadline deadline) {
        auto connect_deadline = Clock::now() + m_config.connect_limit;
        if (deadline && *deadline < connect_deadline) connect_deadline = *deadline;

        std::vector<tcp::endpoint> endpoints;
        if (target.host_is_ip) {
            ErrorCode ec;
            auto address = asio::ip::make_address(target.host, ec);
            if (ec) co_return std::unexpected(TransportFailure::Other);
            endpoints.emplace_back(address, target.port);
        } else {
            auto lookup = co_await detail::resolve_until(target.host, connect_deadline);
            if (lookup.end == detail::LookupEnd::TimedOut)
                co_return std::unexpected(TransportFailure::TimedOut);
            if (lookup.end == detail::LookupEnd::Abandoned)
                co_return std::unexpected(TransportFailure::Other);
            if (lookup.error || lookup.endpoints.empty()) {
                co_return std::unexpected(TransportFailure::ConnectFailed);
            }
            endpoints = std::move(lookup.endpoints);
            for (auto& endpoint : endpoints)
                endpoint.port(target.port);
        }

        auto ex = co_await asio::this_coro::executor;
        beast::tcp_stream stream(ex);
        stream.expires_at(connect_deadline);
        if (ORVEL_HTTP_ABANDONED) co_return std::unexpected(TransportFailure::Other);
        auto [connect_ec, connected] = co_await stream.async_connect(endpoints, k_tuple);
        if (connect_ec) {
            co_return std::unexpected(is_timeout(connect_ec) ? TransportFailure::TimedOut
                                                             : TransportFailure::ConnectFailed);
        }
        stream.socket().set_option(tcp::no_delay(true));

        if (!target.tls) {
            stream.expires_never();
            co_return std::make_unique<Connection>(std::move(stream));
        }

        if (!m_tls) m_tls = detail::shared_tls_context();
        TlsStream tls(std::move(stream), *m_tls);
        SSL* ssl_handle = tls.native_handle();
        if (target.host_is_ip) {
            // Checked against the certificate's IP addresses; no server name is sent for an
            // address.
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), target.host.c_str());
        } else {
            std::string name = target.host;
            while (!name.empty() && name.back() == '.')
                name.pop_back();
            if (SSL_set_tlsext_host_name(ssl_handle, name.c_str()) != 1 ||
                SSL_set1_host(ssl_handle, name.c_str()) != 1) {
                ERR_clear_error();
                co_return std::unexpected(TransportFailure::ConnectFailed);
            }
        }
        if (ORVEL_HTTP_ABANDONED) co_return std::unexpected(TransportFailure::Other);
        beast::get_lowest_layer(tls).expires_at(connect_deadline);
        auto [handshake_ec] = co_await tls.async_handshake(ssl::stream_base::client, k_tuple);
        if (handshake_ec) {
            ERR_clear_error();
            co_return std::unexpected(is_timeout(handshake_ec) ? TransportFailure::TimedOut
                                                               : TransportFailure::ConnectFailed);
        }
        beast::get_lowest_layer(tls).expires_never();
        co_return std::make_unique<Connection>(std::move(tls));
    }

    HttpClientConfig m_config;
    std::shared_ptr<ssl::context> m_tls;  // shared built-in roots, or this client's own
    std::shared_ptr<Pool> m_pool;         // idle connections; streams hold it weakly
};

}  // namespace detail

std::shared_ptr<detail::HttpClientImpl> build_http_client(const HttpClientConfig& config) {
    if (config.follow_redirects || config.use_proxies) {
        throw std::logic_error(std::string(detail::k_config_fault) +
                               ": redirects and proxies are not supported");
    }
    return std::make_shared<detail::HttpClientImpl>(config);
}

// ---- HttpStream ----------------------------------------------------------------------------

HttpStream::HttpStream(std::unique_ptr<detail::HttpStreamImpl> impl) : m_impl(std::move(impl)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

std::uint16_t HttpStream::status() const {
    return m_impl->status();
}

const HeaderList& HttpStream::headers() const {
    return m_impl->headers();
}

asio::awaitable<Result<std::optional<std::string>>> HttpStream::next_chunk() {
    if (ORVEL_HTTP_ABANDONED)
        co_return fail(transport_error(m_impl->url(), TransportFailure::Other));
    auto chunk = co_await m_impl->read_chunk();
    if (!chunk) co_return fail(transport_error(m_impl->url(), chunk.error()));
    co_return std::move(*chunk);
}

asio::awaitable<std::string> HttpStream::read_rest() {
    std::string rest;
    for (;;) {
        if (ORVEL_HTTP_ABANDONED) co_return rest;
        auto more = co_await m_impl->read_into(rest);
        if (!more || !*more) co_return rest;
    }
}

// ---- SecureHttpClient --------------------------------------------------------------------------

SecureHttpClient::SecureHttpClient() : SecureHttpClient(secure_client_builder()) {}
SecureHttpClient::SecureHttpClient(const HttpClientConfig& config)
    : m_impl(build_http_client(config)) {}
SecureHttpClient::~SecureHttpClient() = default;
SecureHttpClient::SecureHttpClient(SecureHttpClient&&) noexcept = default;
SecureHttpClient& SecureHttpClient::operator=(SecureHttpClient&&) noexcept = default;

namespace {

Deadline deadline_after(std::chrono::milliseconds limit) {
    if (limit >= k_unlimited) return std::nullopt;
    return Clock::now() + std::max(limit, std::chrono::milliseconds(0));
}

}  // namespace

asio::awaitable<Result<HttpResponse>> SecureHttpClient::send(HttpRequest request) {
    auto impl = m_impl;  // the exchange keeps the client alive
    if (auto allowed = require_secure_endpoint(request.url); !allowed) {
        co_return fail(std::move(allowed).error());
    }
    if (!is_token(request.method)) {
        co_return fail(AiError::io("invalid HTTP method " + request.method));
    }
    const Deadline deadline = deadline_after(request.timeout.value_or(k_default_request_limit));
    const std::string url = request.url;

    if (ORVEL_HTTP_ABANDONED) co_return fail(transport_error(url, TransportFailure::Other));
    auto started = co_await impl->start(std::move(request), deadline);
    if (!started) co_return fail(transport_error(url, started.error()));
    auto& stream = **started;

    HttpResponse response;
    response.status = stream.status();
    response.headers = stream.headers();
    for (;;) {
        if (ORVEL_HTTP_ABANDONED) co_return fail(transport_error(url, TransportFailure::Other));
        auto more = co_await stream.read_into(response.body);
        if (!more) co_return fail(transport_error(url, more.error()));
        if (!*more) break;
    }
    co_return response;
}

asio::awaitable<Result<HttpStream>> SecureHttpClient::open(HttpRequest request) {
    auto impl = m_impl;
    if (!is_token(request.method)) {
        co_return fail(AiError::io("invalid HTTP method " + request.method));
    }
    const Deadline deadline =
        request.timeout ? deadline_after(*request.timeout) : Deadline(std::nullopt);
    const std::string url = request.url;
    if (ORVEL_HTTP_ABANDONED) co_return fail(transport_error(url, TransportFailure::Other));
    auto started = co_await impl->start(std::move(request), deadline);
    if (!started) co_return fail(transport_error(url, started.error()));
    co_return HttpStream(std::move(*started));
}

// ---- stream_lines ------------------------------------------------------------------------------

namespace {

// Hands one line to the handler, decoded as LineBuffer decodes it (a valid line as it is).
Result<LineStep> hand_over(const LineHandler& on_line, std::string_view line) {
    if (text::is_valid_utf8(line)) return on_line(line);
    return on_line(text::decode_utf8_lossy(line));
}

}  // namespace

// The lines are cut in place by one LineSplitter: each piece of the body is appended to its
// buffer and every complete line is handed over as a view into it, so a line costs neither a
// string nor a vector entry of its own.
asio::awaitable<Result<void>> stream_lines(HttpStream& response, std::string_view url,
                                           const LineHandler& on_line) {
    const std::string url_text(url);  // the caller's view may not outlive a suspension
    detail::HttpStreamImpl& impl = *response.m_impl;
    LineSplitter lines;
    for (;;) {
        if (ORVEL_HTTP_ABANDONED)
            co_return fail(transport_error(url_text, TransportFailure::Other));
        auto more = co_await impl.read_into(lines.input());
        if (!more) co_return fail(transport_error(url_text, more.error()));
        if (!*more) break;
        while (const auto line = lines.next_line()) {
            auto step = hand_over(on_line, *line);
            if (!step) co_return fail(std::move(step).error());
            if (*step == LineStep::Stop) co_return Result<void>{};
        }
    }
    if (const auto rest = lines.finish()) {
        auto step = hand_over(on_line, *rest);
        if (!step) co_return fail(std::move(step).error());
    }
    co_return Result<void>{};
}

}  // namespace orvel