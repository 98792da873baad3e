#pragma once
// Outgoing HTTP: the request and response records, transport errors, the HttpClient interface
// and its one implementation SecureHttpClient, and streamed response bodies.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/error.hpp"
#include "ai/line_splitter.hpp"

namespace orvel {

class EndpointResolver;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// ---- records -------------------------------------------------------------------------------

struct HttpRequest {
    std::string method;
    std::string url;
    HeaderList headers;
    std::optional<std::string> body;                   // bytes; absent means no body
    std::optional<std::chrono::milliseconds> timeout;  // absent means 900 s

    // Appends (name, value) and gives the request back, for chaining.
    HttpRequest header(std::string_view name, std::string value) &&;
    HttpRequest& header(std::string_view name, std::string value) &;
    // POST with ("content-type", "application/json") and the compact JSON of body.
    static HttpRequest post_json(std::string url, const nlohmann::json& body);
};

struct HttpResponse {
    std::uint16_t status = 0;
    HeaderList headers;  // visible-ASCII values only, lower-case names
    std::string body;

    bool is_success() const { return status >= 200 && status <= 299; }
    // body decoded as UTF-8, each maximal invalid subpart replaced by U+FFFD.
    std::string text() const;
};

// Unreachable with service, origin url ("invalid endpoint" when unparsable) and detail.
enum class TransportFailure : std::uint8_t { TimedOut, ConnectFailed, Other };
AiError transport_error(std::string_view url, TransportFailure failure);

// ---- client configuration ------------------------------------------------------------------

// The settings every HTTP client of the layer is built from. Production code takes them as
// secure_client_builder() gives them; the two marked fields exist for tests only.
struct HttpClientConfig {
    // Covers name resolution, the TCP connection and the TLS handshake together.
    std::chrono::milliseconds connect_limit{10'000};
    bool follow_redirects = false;  // never changed: redirects come back as responses
    bool use_proxies = false;       // never changed: the environment's proxies are ignored
    std::string user_agent = "orvel/1.0.0";
    std::shared_ptr<const EndpointResolver> resolver;
    // Tests only: PEM certificates trusted in addition to the built-in roots (gives the client
    // a TLS context of its own instead of the shared one).
    std::string extra_root_pem;
};

// The configuration above with a new EndpointResolver, not yet built.
HttpClientConfig secure_client_builder();

// ---- clients -------------------------------------------------------------------------------

class HttpClient {
  public:
    virtual ~HttpClient() = default;
    // Policy, method check, the request's limit (900 s when unset) over the whole exchange,
    // whole body read. Any status is a success. Safe to abandon at any await.
    virtual boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request) = 0;
};

namespace detail {
class HttpClientImpl;  // the pool, the TLS context reference and the resolver
class HttpStreamImpl;
}  // namespace detail

// Builds a configuration into a client (the TLS context, the pool). A failure here is a
// programming fault: it throws std::logic_error whose text begins with
// "static AI HTTP client configuration is valid".
std::shared_ptr<detail::HttpClientImpl> build_http_client(const HttpClientConfig& config);

// A response whose body is read incrementally (server-sent events).
class HttpStream {
  public:
    HttpStream(HttpStream&&) noexcept;
    HttpStream& operator=(HttpStream&&) noexcept;
    ~HttpStream();

    std::uint16_t status() const;
    // The response's header fields as HttpResponse::headers holds them.
    const HeaderList& headers() const;
    // The next chunk of body bytes; nullopt at the end of the body. Errors are transport_error
    // with the request's URL. Safe to abandon.
    boost::asio::awaitable<Result<std::optional<std::string>>> next_chunk();
    // The rest of the body (a failure to read it gives what was read so far).
    boost::asio::awaitable<std::string> read_rest();

  private:
    friend class SecureHttpClient;
    friend boost::asio::awaitable<Result<void>> stream_lines(HttpStream&, std::string_view,
                                                             const LineHandler&);
    explicit HttpStream(std::unique_ptr<detail::HttpStreamImpl> impl);
    std::unique_ptr<detail::HttpStreamImpl> m_impl;
};

class SecureHttpClient final : public HttpClient {
  public:
    // Wraps build_http_client(): 10 s connect limit, no redirects, no proxies, EndpointResolver,
    // user agent "orvel/1.0.0", accept "*/*", built-in TLS roots, keep-alive pool.
    SecureHttpClient();
    // Around build_http_client(config); tests use it to trust a test CA or shorten the connect
    // limit. Pooled connections belong to the io_context they were made on: destroy the client
    // before that io_context.
    explicit SecureHttpClient(const HttpClientConfig& config);
    ~SecureHttpClient() override;
    SecureHttpClient(SecureHttpClient&&) noexcept;
    SecureHttpClient& operator=(SecureHttpClient&&) noexcept;

    boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request) override;

    // Sends the request (no time limit of its own unless request.timeout is set; the connect
    // limit applies) and waits for the response head. Does not apply the connection policy:
    // callers check it first. Transport failures are transport_error(request.url, ...).
    boost::asio::awaitable<Result<HttpStream>> open(HttpRequest request);

  private:
    std::shared_ptr<detail::HttpClientImpl> m_impl;
};

// Feeds every line of the streamed body to on_line until it says Stop or fails, or the body
// ends (then the unfinished rest, if any, once). Chunk failures are transport_error(url, ...).
boost::asio::awaitable<Result<void>> stream_lines(HttpStream& response, std::string_view url,
                                                  const LineHandler& on_line);

}  // namespace orvel
