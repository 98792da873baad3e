// Outgoing HTTP: the connection policy, the records, error making and line splitting as tables;
// the client against real loopback servers (the scripted HTTP server, a TLS server with a test
// CA made here, listeners that never finish a connection).

#include "ai/http.hpp"

#include <fcntl.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ai/policy.hpp"
#include "ai/resolver.hpp"
#include "ai/tls.hpp"
#include "support/scripted_http_server.hpp"
#include "support/test_support.hpp"

namespace orvel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::RecordedRequest;
using test::Reply;
using test::ScriptedHttpServer;

constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);
const std::string k_refusal =
    "Remote AI servers require HTTPS. Plain HTTP is only allowed on localhost.";

// ---- connection policy -----------------------------------------------------------------------

struct PolicyCase {
    const char* url;
    bool secure;
};

TEST(Policy, SecureEndpoints) {
    const PolicyCase cases[] = {
        // HTTPS anywhere, whatever the host and port.
        PolicyCase{"https://192.0.2.10/v1", true}, PolicyCase{"https://api.example.com:8443", true},
        PolicyCase{"https://0.0.0.0/", true}, PolicyCase{"http://192.0.2.10/v1", false},
        PolicyCase{"http://api.example.com/", false},
        // Loopback address literals over HTTP, in the forms the URL Standard reads.
        PolicyCase{"http://127.0.0.1", true}, PolicyCase{"http://127.0.0.1:8080/v1/x?y#z", true},
        PolicyCase{"http://127.255.0.9/", true}, PolicyCase{"http://127.1/", true},
        PolicyCase{"http://0x7f.1/", true}, PolicyCase{"http://0177.0.0.1/", true},
        PolicyCase{"http://2130706433/", true}, PolicyCase{"http://127.0.0.1./", true},
        PolicyCase{"http://[::1]:8080/", true}, PolicyCase{"http://[0:0::1]/", true},
        PolicyCase{"http://[::ffff:127.0.0.1]/", true}, PolicyCase{"http://[::ffff:7f00:1]/", true},
        PolicyCase{"http://[::127.0.0.1]/", false}, PolicyCase{"http://0.0.0.0/", false},
        PolicyCase{"http://[::]/", false}, PolicyCase{"http://128.0.0.1/", false},
        PolicyCase{"http://[::2]/", false}, PolicyCase{"http://[::ffff:128.0.0.1]/", false},
        // Localhost names.
        PolicyCase{"http://localhost/", true}, PolicyCase{"http://LocalHost:11434/v1", true},
        PolicyCase{"http://localhost./", true}, PolicyCase{"http://api.localhost/", true},
        PolicyCase{"http://a.b.LOCALHOST:1/", true}, PolicyCase{"http://localhostx/", false},
        PolicyCase{"http://localhost.lan/", false}, PolicyCase{"http://xlocalhost/", false},
        // White space around the text (ASCII, U+00A0, U+3000, U+2028) does not count.
        PolicyCase{" \t http://localhost/ \n", true},
        PolicyCase{"\xC2\xA0http://127.0.0.1/\xE3\x80\x80", true},
        PolicyCase{"\xE2\x80\xA8https://example.com\xE2\x80\x89", true},
        PolicyCase{"\xC2\xA0http://example.com/\xC2\xA0", false},
        // Credentials are refused whatever the scheme and host.
        PolicyCase{"https://user:pass@example.com/", false},
        PolicyCase{"https://user@example.com/", false},
        PolicyCase{"https://:pass@example.com/", false},
        PolicyCase{"http://user@localhost/", false}, PolicyCase{"http://@localhost/", true},
        // Other schemes and texts that are no absolute URL.
        PolicyCase{"ftp://localhost/", false}, PolicyCase{"ftp://127.0.0.1/", false},
        PolicyCase{"ws://localhost/", false}, PolicyCase{"wss://example.com/", false},
        PolicyCase{"file:///etc/passwd", false}, PolicyCase{"localhost:8080", false},
        PolicyCase{"127.0.0.1:8080", false}, PolicyCase{"//localhost/", false},
        PolicyCase{"", false}, PolicyCase{"http://", false}, PolicyCase{"http://[::1/", false},
        PolicyCase{"http://256.0.0.1/", false}};
    for (const auto& c : cases)
        EXPECT_EQ(is_secure_endpoint(c.url), c.secure) << c.url;
}

TEST(Policy, RefusalIsTheFixedSentence) {
    auto refused = require_secure_endpoint("http://example.com/");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::BackendUnavailable);
    EXPECT_EQ(refused.error().text(), k_refusal);
    EXPECT_EQ(refused.error().text().size(), 73u);
    EXPECT_TRUE(require_secure_endpoint("http://127.0.0.1:8080/v1").has_value());
}

TEST(Policy, LocalhostNames) {
    for (const char* name : {"localhost", "LOCALHOST", "LocalHost", ".localhost", "a.localhost",
                             "a.b.LOCALHOST", "x.LocalHost"}) {
        EXPECT_TRUE(is_localhost_name(name)) << name;
    }
    for (const char* name : {"", "localhos", "xlocalhost", "localhost.x", "localhost.",
                             "local host", "localhostlocalhost"}) {
        EXPECT_FALSE(is_localhost_name(name)) << name;
    }
}

TEST(Policy, LoopbackAddresses) {
    auto ip = [](const char* text) { return std::optional(asio::ip::make_address(text)); };
    EXPECT_FALSE(is_loopback_ip(std::nullopt));
    for (const char* yes : {"127.0.0.1", "127.255.255.255", "127.0.0.0", "::1", "::ffff:127.0.0.1",
                            "::ffff:127.1.2.3"}) {
        EXPECT_TRUE(is_loopback_ip(ip(yes))) << yes;
    }
    for (const char* no : {"128.0.0.1", "0.0.0.0", "126.255.255.255", "::", "::2", "::127.0.0.1",
                           "::ffff:128.0.0.1", "::fffe:127.0.0.1", "fe80::1"}) {
        EXPECT_FALSE(is_loopback_ip(ip(no))) << no;
    }
}

// ---- records ---------------------------------------------------------------------------------

TEST(Records, PostJsonAndHeaders) {
    auto request = HttpRequest::post_json("http://127.0.0.1/v1", nlohmann::json::object());
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, "http://127.0.0.1/v1");
    EXPECT_EQ(request.body, "{}");
    EXPECT_FALSE(request.timeout.has_value());
    request = std::move(request).header("Authorization", "Bearer k");
    const HeaderList expected = {{"content-type", "application/json"},
                                 {"Authorization", "Bearer k"}};
    EXPECT_EQ(request.headers, expected);

    auto compact = HttpRequest::post_json("u", nlohmann::json{{"b", {1, 2}}, {"a", "x y"}});
    EXPECT_EQ(compact.body, R"({"a":"x y","b":[1,2]})");
}

TEST(Records, SuccessRange) {
    for (auto [status, success] : {std::pair{199, false},
                                   {200, true},
                                   {204, true},
                                   {299, true},
                                   {300, false},
                                   {404, false},
                                   {500, false}}) {
        HttpResponse response;
        response.status = static_cast<std::uint16_t>(status);
        EXPECT_EQ(response.is_success(), success) << status;
    }
}

TEST(Records, TextReplacesInvalidUtf8) {
    HttpResponse response;
    response.body =
        "a\xFF"
        "b\xE2\x82"
        "c\xC3\xA9";
    EXPECT_EQ(response.text(),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD"
              "c\xC3\xA9");
    EXPECT_EQ(response.body.size(), 8u);  // unchanged
}

// ---- transport errors ------------------------------------------------------------------------

TEST(TransportError, ServiceOriginAndDetail) {
    struct Case {
        const char* url;
        TransportFailure failure;
        const char* service;
        const char* origin;
        const char* detail;
    };
    const Case cases[] = {
        {"http://localhost:11434/v1", TransportFailure::ConnectFailed, "Ollama",
         "http://localhost:11434", "connection refused or host not found"},
        {"http://127.0.0.1:80/api/x", TransportFailure::Other, "Ollama", "http://127.0.0.1",
         "network request failed"},
        {"http://127.0.0.1:8080/v1/chat/completions", TransportFailure::TimedOut, "the server",
         "http://127.0.0.1:8080", "the request timed out"},
        {"https://api.anthropic.com/v1/messages", TransportFailure::Other, "the Anthropic API",
         "https://api.anthropic.com", "network request failed"},
        // The first rule wins, byte for byte: the Anthropic host before the Ollama port.
        {"https://api.anthropic.com:11434/api/", TransportFailure::Other, "the Anthropic API",
         "https://api.anthropic.com:11434", "network request failed"},
        {"https://API.ANTHROPIC.COM/", TransportFailure::Other, "the server",
         "https://api.anthropic.com", "network request failed"},
        {"https://user:pw@Example.com:443/p?q#f", TransportFailure::Other, "the server",
         "https://example.com", "network request failed"},
        {"not a url", TransportFailure::ConnectFailed, "the server", "invalid endpoint",
         "connection refused or host not found"},
        {"foo://h/api/", TransportFailure::Other, "Ollama", "null", "network request failed"},
    };
    for (const auto& c : cases) {
        const AiError e = transport_error(c.url, c.failure);
        EXPECT_EQ(e.kind(), ErrorKind::Unreachable) << c.url;
        EXPECT_EQ(e.service(), c.service) << c.url;
        EXPECT_EQ(e.url(), c.origin) << c.url;
        EXPECT_EQ(e.detail(), c.detail) << c.url;
    }
    EXPECT_EQ(
        transport_error("http://localhost:11434/v1", TransportFailure::ConnectFailed).message(),
        "Could not reach Ollama at http://localhost:11434: connection refused or host not "
        "found");
}

// ---- lines -----------------------------------------------------------------------------------

using Lines = std::vector<std::string>;

TEST(LineBuffer, SplitsAtLineFeedsOnly) {
    const std::pair<std::string, Lines> cases[] = {
        {"a\r\nb\n", {"a", "b"}}, {"\n", {""}},       {"\r\n", {""}}, {"a\r\r\n", {"a\r"}},
        {"a\rb\n", {"a\rb"}},     {"\n\n", {"", ""}}, {"no end", {}}, {"\xFF\n", {"\xEF\xBF\xBD"}},
    };
    for (const auto& [bytes, lines] : cases) {
        LineBuffer buffer;
        EXPECT_EQ(buffer.push(bytes), lines) << testing::PrintToString(bytes);
    }
}

TEST(LineBuffer, LinesAcrossPushes) {
    LineBuffer buffer;
    EXPECT_EQ(buffer.push("x\r"), Lines{});
    EXPECT_EQ(buffer.push("\n"), Lines{"x"});

    // A character split across pushes is decoded whole.
    EXPECT_EQ(buffer.push("\xC3"), Lines{});
    EXPECT_EQ(buffer.push("\xA9\n"), Lines{"\xC3\xA9"});

    // Every split of one body gives the same lines.
    const std::string body = "data: {\"a\":\"\xC3\xA9\"}\r\n\r\n: c\rd\ndata: [DONE]\n";
    const Lines whole = {"data: {\"a\":\"\xC3\xA9\"}", "", ": c\rd", "data: [DONE]"};
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        LineBuffer split;
        Lines got = split.push(body.substr(0, cut));
        for (auto& line : split.push(body.substr(cut)))
            got.push_back(line);
        EXPECT_EQ(got, whole) << cut;
        EXPECT_EQ(split.finish(), std::nullopt);
    }
}

TEST(LineBuffer, Finish) {
    LineBuffer buffer;
    EXPECT_EQ(buffer.finish(), std::nullopt);
    EXPECT_EQ(buffer.push("c\nd"), Lines{"c"});
    EXPECT_EQ(buffer.finish(), "d");
    EXPECT_EQ(buffer.finish(), std::nullopt);
    buffer.push("\r");
    EXPECT_EQ(buffer.finish(), "");
    buffer.push("e\r\r");
    EXPECT_EQ(buffer.finish(), "e\r");
    EXPECT_EQ(buffer.push("f\n"), Lines{"f"});  // ready for new bytes
}

// ---- resolver ----------------------------------------------------------------------------------

TEST(Resolver, LocalhostNamesAreAnsweredWithBothLoopbackAddresses) {
    asio::io_context io;
    EndpointResolver resolver;
    // Names no system resolver knows: the answer can only come from the resolver itself.
    for (const char* name :
         {"LocalHost.", "localhost", "orvel-test.localhost", "a.b.LOCALHOST.."}) {
        auto result = test::run_async(io, resolver.resolve(name), 5s);
        ASSERT_TRUE(result.has_value()) << name;
        const std::vector<tcp::endpoint> expected = {
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
            tcp::endpoint(asio::ip::make_address("::1"), 0)};
        EXPECT_EQ(*result, expected) << name;
        io.restart();
    }
}

TEST(Resolver, AddressTextsComeBackAsThemselves) {
    asio::io_context io;
    EndpointResolver resolver;
    auto result = test::run_async(io, resolver.resolve("127.0.0.7"), 5s);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ(result->front(), tcp::endpoint(asio::ip::make_address("127.0.0.7"), 0));
}

// The client's own lookup races the system's answer against the connect deadline: an answer in
// time wins and ends the wait on the deadline.
TEST(Resolver, SystemAnswerBeforeTheDeadlineIsTheResult) {
    asio::io_context io;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto result = test::run_async(io, detail::resolve_until("127.0.0.7", deadline), 5s);
    EXPECT_EQ(result.end, detail::LookupEnd::Done);
    EXPECT_FALSE(result.error);
    const std::vector<tcp::endpoint> expected = {
        tcp::endpoint(asio::ip::make_address("127.0.0.7"), 0)};
    EXPECT_EQ(result.endpoints, expected);
}

// ---- the client against loopback servers ---------------------------------------------------

class Client : public testing::Test {
  protected:
    template <class T>
    T run(asio::awaitable<T> task, std::chrono::milliseconds limit = 20s) {
        io.restart();
        return test::run_async(io, std::move(task), limit);
    }

    Result<HttpResponse> send(SecureHttpClient& client, HttpRequest request) {
        return run(client.send(std::move(request)));
    }

    static HttpRequest get(std::string url) {
        HttpRequest request;
        request.method = "GET";
        request.url = std::move(url);
        return request;
    }

    static void expect_unreachable(const Result<HttpResponse>& result, std::string_view origin,
                                   std::string_view detail,
                                   std::string_view service = "the server") {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), ErrorKind::Unreachable) << result.error().message();
        EXPECT_EQ(result.error().service(), service);
        EXPECT_EQ(result.error().url(), origin);
        EXPECT_EQ(result.error().detail(), detail);
    }

    asio::io_context io;  // declared first: pooled connections must go before it
};

TEST_F(Client, SendsDefaultHeadersAndTheRequestsOwnInOrder) {
    ScriptedHttpServer server(Reply::http(200, "ok"));
    SecureHttpClient client;

    auto plain = send(client, get(server.url("/v1/models?x=1")));
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_EQ(plain->status, 200);
    EXPECT_EQ(plain->body, "ok");

    HttpRequest own = HttpRequest::post_json(server.url("/v1/chat"), nlohmann::json{{"a", 1}})
                          .header("X-Twice", "1")
                          .header("user-agent", "custom/2")
                          .header("X-Twice", "2")
                          .header("Accept", "text/event-stream");
    auto posted = send(client, std::move(own));
    ASSERT_TRUE(posted.has_value()) << posted.error().message();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const RecordedRequest& first = requests[0];
    EXPECT_EQ(first.method, "GET");
    EXPECT_EQ(first.target, "/v1/models?x=1");
    EXPECT_EQ(first.header("user-agent"), "orvel/1.0.0");
    EXPECT_EQ(first.header("accept"), "*/*");
    EXPECT_EQ(first.header("host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(first.header("accept-encoding"), std::nullopt);
    EXPECT_EQ(first.header("content-length"), std::nullopt);
    EXPECT_EQ(first.body, "");

    const RecordedRequest& second = requests[1];
    EXPECT_EQ(second.method, "POST");
    EXPECT_EQ(second.body, R"({"a":1})");
    EXPECT_EQ(second.header("content-type"), "application/json");
    EXPECT_EQ(second.header("content-length"), "7");
    EXPECT_EQ(second.header_count("user-agent"), 1u);
    EXPECT_EQ(second.header("user-agent"), "custom/2");
    EXPECT_EQ(second.header_count("accept"), 1u);
    EXPECT_EQ(second.header("accept"), "text/event-stream");
    std::vector<std::string> twice;
    for (const auto& [name, value] : second.headers) {
        if (name == "X-Twice") twice.push_back(value);
    }
    EXPECT_EQ(twice, (std::vector<std::string>{"1", "2"}));
}

TEST_F(Client, MethodIsSentAsGiven) {
    ScriptedHttpServer server(Reply::http(200, ""));
    SecureHttpClient client;
    for (const char* method : {"POST", "get", "PATCH", "M-SEARCH", "X!#$%&'*+-.^_`|~1"}) {
        HttpRequest request = get(server.url("/"));
        request.method = method;
        request.body = "b";
        ASSERT_TRUE(send(client, std::move(request)).has_value()) << method;
        EXPECT_EQ(server.requests().back().method, method);
    }
}

TEST_F(Client, ChecksPolicyThenMethodBeforeSendingAnything) {
    ScriptedHttpServer server(Reply::http(200, ""));
    SecureHttpClient client;
    struct Case {
        std::string method;
        std::string url;
        ErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {"", server.url("/"), ErrorKind::Io, "invalid HTTP method "},
        {"GE T", server.url("/"), ErrorKind::Io, "invalid HTTP method GE T"},
        {"GET\r\n", server.url("/"), ErrorKind::Io, "invalid HTTP method GET\r\n"},
        {"G(ET", server.url("/"), ErrorKind::Io, "invalid HTTP method G(ET"},
        // The policy is checked first.
        {"", "http://example.com/", ErrorKind::BackendUnavailable, k_refusal},
        {"GET", "http://user@127.0.0.1:" + std::to_string(server.port()) + "/",
         ErrorKind::BackendUnavailable, k_refusal},
    };
    for (const auto& c : cases) {
        HttpRequest request = get(c.url);
        request.method = c.method;
        auto result = send(client, std::move(request));
        ASSERT_FALSE(result.has_value()) << c.method;
        EXPECT_EQ(result.error().kind(), c.kind);
        EXPECT_EQ(result.error().text(), c.text);
    }
    EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST_F(Client, InvalidHeadersFailWithoutSendingAnything) {
    ScriptedHttpServer server(Reply::http(200, ""));
    SecureHttpClient client;
    const std::pair<std::string, std::string> bad[] = {
        {"", "v"},         {"Bad Name", "v"},
        {"Bad:Name", "v"}, {"X", "line\r\nInjected: 1"},
        {"X", "a\nb"},     {"X", std::string("a\0b", 3)},
        {"X", "a\x7f"},    {"X\xC3\xA9", "v"},
    };
    for (const auto& [name, value] : bad) {
        auto result = send(client, get(server.url("/v1")).header(name, value));
        expect_unreachable(result, server.url(""), "network request failed");
    }
    EXPECT_EQ(server.connections_accepted(), 0u);

    // Tabs and bytes past ASCII in a value are fine.
    auto fine = send(client, get(server.url("/")).header("X", "a\tb\xC3\xA9"));
    ASSERT_TRUE(fine.has_value());
    EXPECT_EQ(server.requests().at(0).header("x"), "a\tb\xC3\xA9");
}

TEST_F(Client, OneClientReusesOneConnectionAndTwoClientsShareNone) {
    ScriptedHttpServer server(Reply::http(200, R"({"data":[]})"));
    SecureHttpClient first;
    SecureHttpClient second;
    ASSERT_TRUE(send(first, get(server.url("/v1/models"))).has_value());
    ASSERT_TRUE(send(first, HttpRequest::post_json(server.url("/v1/x"), {{"k", 1}})).has_value());
    ASSERT_TRUE(send(first, get(server.url("/v1/models"))).has_value());
    EXPECT_EQ(server.connections_accepted(), 1u);

    ASSERT_TRUE(send(second, get(server.url("/v1/models"))).has_value());
    ASSERT_TRUE(send(first, get(server.url("/v1/models"))).has_value());
    EXPECT_EQ(server.connections_accepted(), 2u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[2].connection, 0u);
    EXPECT_EQ(requests[3].connection, 1u);
    EXPECT_EQ(requests[4].connection, 0u);
}

TEST_F(Client, ConnectionsThatCannotBeReusedAreNot) {
    std::atomic<int> n{0};
    ScriptedHttpServer server([&](const RecordedRequest&) {
        switch (n++) {
            case 0:  // the server says it closes
                return Reply::http(200, "a", {}, Reply::After::Close);
            case 1:  // closes without saying so: found dead in the pool
                return Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb",
                                  Reply::After::Close);
            case 2:  // HTTP/1.0 without keep-alive
                return Reply::raw("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nc");
            default:
                return Reply::http(200, "d");
        }
    });
    SecureHttpClient client;
    for (const char* body : {"a", "b", "c", "d", "d"}) {
        // The server may need a moment to close before the pool looks at the connection again.
        auto result = send(client, get(server.url("/")));
        ASSERT_TRUE(result.has_value()) << body << ": " << result.error().message();
        EXPECT_EQ(result->body, body);
    }
    EXPECT_EQ(server.connections_accepted(), 4u);
}

TEST_F(Client, RetriesOnceWhenAPooledConnectionTurnsOutClosed) {
    // The server closes its side right after the first answer, without saying so. Whether the
    // client notices in the pool or only when the request fails on it, the second request
    // must succeed on a new connection.
    std::atomic<int> n{0};
    ScriptedHttpServer server([&](const RecordedRequest&) {
        return n++ == 0 ? Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na",
                                     Reply::After::Close)
                        : Reply::http(200, "b");
    });
    SecureHttpClient client;
    ASSERT_TRUE(send(client, get(server.url("/"))).has_value());
    server.wait_until([&] { return server.request_count_unlocked() == 1; });
    auto second = send(client, HttpRequest::post_json(server.url("/"), {{"x", 1}}));
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(second->body, "b");
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Client, RedirectsComeBackUnfollowed) {
    ScriptedHttpServer server([](const RecordedRequest& r) {
        if (r.target == "/old") {
            return Reply::http(301, "moved", {{"Location", "/new"}});
        }
        return Reply::http(404, "not here");
    });
    SecureHttpClient client;
    auto moved = send(client, get(server.url("/old")));
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->status, 301);
    EXPECT_EQ(moved->body, "moved");
    EXPECT_FALSE(moved->is_success());
    auto missing = send(client, get(server.url("/new")));
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "not here");
    ASSERT_EQ(server.requests().size(), 2u);  // nobody followed the Location
}

TEST_F(Client, ProxySettingsOfTheEnvironmentAreIgnored) {
    // A proxy that would refuse every connection.
    tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string proxy = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
    closed.close();
    const char* names[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                           "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
    for (const char* name : names)
        setenv(name, proxy.c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");

    ScriptedHttpServer server(Reply::http(200, "direct"));
    SecureHttpClient client;
    auto result = send(client, get(server.url("/")));
    for (const char* name : names)
        unsetenv(name);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->body, "direct");
    EXPECT_EQ(server.requests().at(0).target, "/");  // origin form, as to a server
}

TEST_F(Client, ResponseHeadersKeepOnlyVisibleAscii) {
    ScriptedHttpServer server(
        Reply::raw("HTTP/1.1 200 OK\r\n"
                   "Content-Type: text/plain\r\n"
                   "X-Many: 1\r\n"
                   "X-Binary: a\x80z\r\n"
                   "X-Tab: a\tb\r\n"
                   "X-Empty:\r\n"
                   "x-many: 2\r\n"
                   "X-Utf8: \xC3\xA9\r\n"
                   "Content-Length: 2\r\n"
                   "\r\n"
                   "hi"));
    SecureHttpClient client;
    auto result = send(client, get(server.url("/")));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    const HeaderList expected = {{"content-type", "text/plain"},
                                 {"x-many", "1"},
                                 {"x-many", "2"},
                                 {"x-tab", "a\tb"},
                                 {"x-empty", ""},
                                 {"content-length", "2"}};
    EXPECT_EQ(result->headers, expected);
}

TEST_F(Client, ControlCharactersInAResponseHeadAreAMalformedResponse) {
    // The parser refuses them outright (only tab is text), so such a field never gets as far
    // as being left out.
    ScriptedHttpServer server([](const RecordedRequest& r) {
        const std::string value = r.target == "/del" ? "a\x7fz" : "a\x01z";
        return Reply::raw("HTTP/1.1 200 OK\r\nX-Ctl: " + value + "\r\nContent-Length: 0\r\n\r\n");
    });
    SecureHttpClient client;
    for (const char* path : {"/del", "/soh"}) {
        expect_unreachable(send(client, get(server.url(path))), server.url(""),
                           "network request failed");
    }
}

TEST_F(Client, InterimResponsesAreSkipped) {
    ScriptedHttpServer server(
        Reply::raw("HTTP/1.1 100 Continue\r\n\r\n"
                   "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                   "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal"));
    SecureHttpClient client;
    auto result = send(client, get(server.url("/")));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "final");
}

TEST_F(Client, BodiesOfEveryFraming) {
    std::string big(3 * 1024 * 1024 + 7, 'x');
    for (std::size_t i = 0; i < big.size(); i += 4096)
        big[i] = static_cast<char>('a' + i % 26);
    ScriptedHttpServer server([&](const RecordedRequest& r) {
        if (r.target == "/chunked") {
            return Reply::chunked_head(200)
                .then(Reply::chunk("hel"))
                .then(Reply::chunk("lo"), 20ms)
                .then(Reply::last_chunk());
        }
        if (r.target == "/eof") {
            return Reply::raw("HTTP/1.1 200 OK\r\n\r\nuntil the end", Reply::After::Close);
        }
        if (r.target == "/empty") return Reply::raw("HTTP/1.1 204 No Content\r\n\r\n");
        return Reply::http(200, big);
    });
    SecureHttpClient client;
    auto chunked = send(client, get(server.url("/chunked")));
    ASSERT_TRUE(chunked.has_value());
    EXPECT_EQ(chunked->body, "hello");
    auto eof = send(client, get(server.url("/eof")));
    ASSERT_TRUE(eof.has_value());
    EXPECT_EQ(eof->body, "until the end");
    auto empty = send(client, get(server.url("/empty")));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->status, 204);
    EXPECT_EQ(empty->body, "");
    auto large = send(client, get(server.url("/big")));
    ASSERT_TRUE(large.has_value());
    EXPECT_TRUE(large->body == big);  // past any default body limit of the parser
}

TEST_F(Client, RefusedConnection) {
    tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = std::to_string(closed.local_endpoint().port());
    closed.close();
    SecureHttpClient client;
    expect_unreachable(send(client, get("http://127.0.0.1:" + port + "/v1/chat/completions")),
                       "http://127.0.0.1:" + port, "connection refused or host not found");
    expect_unreachable(send(client, get("http://localhost:" + port + "/api/tags")),
                       "http://localhost:" + port, "connection refused or host not found",
                       "Ollama");
    expect_unreachable(send(client, get("http://[::1]:" + port + "/")), "http://[::1]:" + port,
                       "connection refused or host not found");
}

TEST_F(Client, BrokenAndMalformedResponses) {
    ScriptedHttpServer server([](const RecordedRequest& r) {
        if (r.target == "/cut") {
            return Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
                              Reply::After::Close);
        }
        if (r.target == "/garbage") return Reply::raw("SMTP ready\r\n\r\n", Reply::After::Close);
        if (r.target == "/badchunk") {
            return Reply::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                              Reply::After::Close);
        }
        return Reply::raw("", Reply::After::Close);  // closed without an answer
    });
    SecureHttpClient client;
    for (const char* path : {"/cut", "/garbage", "/badchunk", "/nothing"}) {
        expect_unreachable(send(client, get(server.url(path))), server.url(""),
                           "network request failed");
    }
}

TEST_F(Client, RequestLimitCoversReadingTheBody) {
    ScriptedHttpServer server([](const RecordedRequest& r) {
        if (r.target == "/head") return Reply::none();
        return Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", Reply::After::Hold);
    });
    SecureHttpClient client;
    for (const char* path : {"/head", "/body"}) {
        HttpRequest request = get(server.url(path));
        request.timeout = 300ms;
        expect_unreachable(send(client, std::move(request)), server.url(""),
                           "the request timed out");
    }
    // The connections that ran out of time were closed, not pooled.
    EXPECT_TRUE(server.wait_until([&] { return server.closed_count_unlocked() == 2; }));
}

// A listener whose accept queue is full: the kernel drops further connection attempts, so a
// connect never finishes.
class FullListener {
  public:
    FullListener() {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 0) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("listener");
        }
        m_port = ntohs(address.sin_port);
        for (int i = 0; i < 4; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            m_fillers.push_back(fd);
        }
        std::this_thread::sleep_for(50ms);  // let the queue fill
    }
    ~FullListener() {
        for (int fd : m_fillers)
            ::close(fd);
        ::close(m_listener);
    }
    std::uint16_t port() const { return m_port; }

  private:
    int m_listener = -1;
    std::vector<int> m_fillers;
    std::uint16_t m_port = 0;
};

TEST_F(Client, ConnectThatCannotFinishTimesOut) {
    FullListener listener;
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.port());

    // The connect limit.
    HttpClientConfig config = secure_client_builder();
    config.connect_limit = 300ms;
    SecureHttpClient quick(config);
    expect_unreachable(send(quick, get(url + "/v1")), url, "the request timed out");

    // The request's own limit, when it is shorter.
    SecureHttpClient client;
    HttpRequest request = get(url + "/v1");
    request.timeout = 300ms;
    expect_unreachable(send(client, std::move(request)), url, "the request timed out");
}

TEST_F(Client, TlsHandshakeThatNeverEndsTimesOut) {
    // A server that reads and never answers: the client hello goes unanswered.
    ScriptedHttpServer server(Reply::none());
    HttpClientConfig config = secure_client_builder();
    config.connect_limit = 300ms;
    SecureHttpClient client(config);
    const std::string url = "https://localhost:" + std::to_string(server.port());
    expect_unreachable(send(client, get(url + "/")), url, "the request timed out");
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(Client, AbandoningAnExchangeClosesItsConnection) {
    using namespace asio::experimental::awaitable_operators;
    ScriptedHttpServer server([](const RecordedRequest& r) {
        if (r.target == "/slow") {
            return Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
                              Reply::After::Hold);
        }
        return Reply::http(200, "ok");
    });
    SecureHttpClient client;
    ASSERT_TRUE(send(client, get(server.url("/fast"))).has_value());  // one pooled connection

    auto race = [&]() -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
        auto winner = co_await (client.send(get(server.url("/slow"))) || timer.async_wait(k_tuple));
        co_return static_cast<int>(winner.index());
    };
    EXPECT_EQ(run(race()), 1);  // the timer won; the send gave up at once
    EXPECT_TRUE(server.wait_until([&] { return server.closed_count_unlocked() == 1; }));

    // The half-read connection did not go back to the pool.
    auto next = send(client, get(server.url("/fast")));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(server.requests().back().connection, 1u);
    EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST_F(Client, AbandoningAConnectReturnsAtOnce) {
    using namespace asio::experimental::awaitable_operators;
    FullListener listener;
    SecureHttpClient client;
    auto race = [&]() -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
        auto winner =
            co_await (client.send(get("http://127.0.0.1:" + std::to_string(listener.port()))) ||
                      timer.async_wait(k_tuple));
        co_return static_cast<int>(winner.index());
    };
    EXPECT_EQ(run(race(), 3s), 1);  // well before the 10 s connect limit
}

// ---- streamed bodies -------------------------------------------------------------------------

TEST_F(Client, StreamedBodyArrivesInPiecesAndLines) {
    ScriptedHttpServer server(Reply::chunked_head(200, {{"Content-Type", "text/event-stream"}})
                                  .then(Reply::chunk("data: a\r\n\r\nda"))
                                  .then(Reply::chunk("ta: \xC3"), 20ms)
                                  .then(Reply::chunk("\xA9\n: note\n"), 20ms)
                                  .then(Reply::chunk("data: last"), 20ms)
                                  .then(Reply::last_chunk()));
    SecureHttpClient client;
    auto task = [&]() -> asio::awaitable<std::pair<Result<void>, Lines>> {
        Lines lines;
        auto stream = co_await client.open(get(server.url("/v1/chat/completions")));
        if (!stream) co_return std::pair(Result<void>(fail(stream.error())), lines);
        EXPECT_EQ(stream->status(), 200);
        EXPECT_EQ(stream->headers().front(),
                  (std::pair<std::string, std::string>("content-type", "text/event-stream")));
        auto result = co_await stream_lines(*stream, server.url("/v1/chat/completions"),
                                            [&](std::string_view line) -> Result<LineStep> {
                                                lines.emplace_back(line);
                                                return LineStep::Continue;
                                            });
        co_return std::pair(std::move(result), lines);
    };
    auto [result, lines] = run(task());
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(lines, (Lines{"data: a", "", "data: \xC3\xA9", ": note", "data: last"}));

    // A body read to its end leaves its connection for the next request.
    ASSERT_TRUE(send(client, get(server.url("/"))).has_value());
    EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST_F(Client, StreamLinesStopsAndFailsOnTheHandlersWord) {
    ScriptedHttpServer server(Reply::chunked_head(200)
                                  .then(Reply::chunk("one\ntwo\nthree\n"))
                                  .then(Reply::chunk("four\n"), 20ms)
                                  .then(Reply::last_chunk()));
    SecureHttpClient client;
    auto task = [&](std::string stop_at,
                    bool as_error) -> asio::awaitable<std::pair<Result<void>, Lines>> {
        Lines lines;
        auto stream = co_await client.open(get(server.url("/")));
        if (!stream) co_return std::pair(Result<void>(fail(stream.error())), lines);
        auto result = co_await stream_lines(*stream, "http://127.0.0.1/x",
                                            [&](std::string_view line) -> Result<LineStep> {
                                                lines.emplace_back(line);
                                                if (line != stop_at) return LineStep::Continue;
                                                if (as_error) return fail(AiError::parse());
                                                return LineStep::Stop;
                                            });
        co_return std::pair(std::move(result), lines);
    };
    auto [stopped, seen] = run(task("two", false));
    EXPECT_TRUE(stopped.has_value());
    EXPECT_EQ(seen, (Lines{"one", "two"}));

    auto [failed, seen_before] = run(task("four", true));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), AiError::parse());
    EXPECT_EQ(seen_before, (Lines{"one", "two", "three", "four"}));

    // Neither half-read body went back to the pool.
    EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST_F(Client, StreamedBodyFailuresAreTransportErrorsOfTheGivenUrl) {
    ScriptedHttpServer server(Reply::chunked_head(200)
                                  .then(Reply::chunk("partial line"))
                                  .then("garbage that is no chunk\r\n", 20ms)
                                  .with_after(Reply::After::Close));
    SecureHttpClient client;
    auto task = [&]() -> asio::awaitable<Result<void>> {
        auto stream = co_await client.open(get(server.url("/")));
        if (!stream) co_return fail(stream.error());
        co_return co_await stream_lines(
            *stream, "http://localhost:11434/v1/chat/completions",
            [](std::string_view) -> Result<LineStep> { return LineStep::Continue; });
    };
    auto result = run(task());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              AiError::unreachable("Ollama", "http://localhost:11434", "network request failed"));
}

TEST_F(Client, UnfinishedLastLineIsHandedOverAtTheEnd) {
    ScriptedHttpServer server(Reply::http(200, "a\nb\r"));
    SecureHttpClient client;
    auto task = [&]() -> asio::awaitable<Lines> {
        Lines lines;
        auto stream = co_await client.open(get(server.url("/")));
        EXPECT_TRUE(stream.has_value());
        if (!stream) co_return lines;
        auto result = co_await stream_lines(*stream, server.url("/"), [&](std::string_view line) {
            lines.emplace_back(line);
            return Result<LineStep>(LineStep::Continue);
        });
        EXPECT_TRUE(result.has_value());
        co_return lines;
    };
    EXPECT_EQ(run(task()), (Lines{"a", "b"}));
}

TEST_F(Client, ReadRestOfAnErrorBody) {
    ScriptedHttpServer server(Reply::http(500, "model not loaded"));
    SecureHttpClient client;
    auto task = [&]() -> asio::awaitable<std::string> {
        auto stream = co_await client.open(get(server.url("/")));
        if (!stream) co_return "open failed";
        EXPECT_EQ(stream->status(), 500);
        co_return co_await stream->read_rest();
    };
    EXPECT_EQ(run(task()), "model not loaded");
}

// ---- TLS -------------------------------------------------------------------------------------

struct Pki {
    std::string ca_pem;
    std::string server_chain_pem;  // the server's certificate for localhost and 127.0.0.1
    std::string server_key_pem;
    std::string other_chain_pem;  // a certificate for another name, same CA
    std::string other_key_pem;
};

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

std::string to_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string to_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

CertPtr make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                         const std::vector<std::pair<int, std::string>>& extensions) {
    static long serial = 1;
    CertPtr cert(X509_new(), &X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (ext == nullptr) throw std::runtime_error("extension " + value);
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert.get(), issuer_key, EVP_sha256());
    return cert;
}

// A fresh CA that is in no root store, and two server certificates it signed.
Pki make_pki() {
    KeyPtr ca_key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    auto ca = make_certificate(ca_key.get(), "orvel test CA", nullptr, ca_key.get(),
                               {{NID_basic_constraints, "critical,CA:TRUE"},
                                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                {NID_subject_key_identifier, "hash"}});
    auto leaf = [&](const char* cn, const char* san) {
        KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
        auto cert = make_certificate(key.get(), cn, ca.get(), ca_key.get(),
                                     {{NID_basic_constraints, "CA:FALSE"},
                                      {NID_key_usage, "critical,digitalSignature"},
                                      {NID_ext_key_usage, "serverAuth"},
                                      {NID_authority_key_identifier, "keyid:always"},
                                      {NID_subject_alt_name, san}});
        return std::pair(to_pem(cert.get()) + to_pem(ca.get()), to_pem(key.get()));
    };
    Pki pki;
    pki.ca_pem = to_pem(ca.get());
    std::tie(pki.server_chain_pem, pki.server_key_pem) =
        leaf("localhost", "DNS:localhost,IP:127.0.0.1,IP:::1");
    std::tie(pki.other_chain_pem, pki.other_key_pem) = leaf("other", "DNS:other.example");
    return pki;
}

const Pki& pki() {
    static const Pki made = make_pki();
    return made;
}

// An HTTPS server on its own thread that answers each request with one fixed response and
// records what it saw.
class TlsServer {
  public:
    TlsServer(const std::string& chain_pem, const std::string& key_pem)
        : m_tls(asio::ssl::context::tls_server),
          m_acceptor(m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        m_tls.use_certificate_chain(asio::buffer(chain_pem));
        m_tls.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
        SSL_CTX_set_tlsext_servername_arg(m_tls.native_handle(), this);
        SSL_CTX_set_tlsext_servername_callback(
            m_tls.native_handle(), +[](SSL* ssl, int*, void* arg) {
                const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                std::lock_guard lock(static_cast<TlsServer*>(arg)->m_mutex);
                static_cast<TlsServer*>(arg)->m_server_name = name ? name : "";
                return SSL_TLSEXT_ERR_OK;
            });
        m_port = m_acceptor.local_endpoint().port();
        asio::co_spawn(m_io, accept_loop(), asio::detached);
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~TlsServer() {
        m_io.stop();
        m_thread.join();
    }
    std::uint16_t port() const { return m_port; }
    int handshakes() const { return m_handshakes; }
    int failed_handshakes() const { return m_failed; }
    int requests() const { return m_requests; }
    std::string server_name() const {
        std::lock_guard lock(m_mutex);
        return m_server_name;
    }
    bool wait_for_failed(int n) const {
        for (int i = 0; i < 500 && m_failed < n; ++i)
            std::this_thread::sleep_for(10ms);
        return m_failed >= n;
    }

  private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await m_acceptor.async_accept(k_tuple);
            if (ec) co_return;
            asio::co_spawn(m_io, serve(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> serve(tcp::socket socket) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), m_tls);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, k_tuple);
        if (ec) {
            ++m_failed;
            co_return;
        }
        ++m_handshakes;
        for (;;) {
            asio::streambuf head;
            auto [read_ec, n] = co_await asio::async_read_until(stream, head, "\r\n\r\n", k_tuple);
            if (read_ec) co_return;
            ++m_requests;
            std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure";
            auto [write_ec, written] =
                co_await asio::async_write(stream, asio::buffer(response), k_tuple);
            if (write_ec) co_return;
        }
    }

    asio::io_context m_io;
    asio::ssl::context m_tls;
    tcp::acceptor m_acceptor;
    std::thread m_thread;
    std::uint16_t m_port = 0;
    std::atomic<int> m_handshakes{0};
    std::atomic<int> m_failed{0};
    std::atomic<int> m_requests{0};
    mutable std::mutex m_mutex;
    std::string m_server_name;
};

HttpClientConfig trusting_test_ca() {
    HttpClientConfig config = secure_client_builder();
    config.extra_root_pem = pki().ca_pem;
    return config;
}

TEST(Roots, BuiltInBundleHoldsPublicRoots) {
    const std::string_view roots = detail::builtin_root_certificates();
    std::size_t count = 0;
    for (auto at = roots.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
         at = roots.find("-----BEGIN CERTIFICATE-----", at + 1)) {
        ++count;
    }
    EXPECT_GT(count, 100u);
    EXPECT_EQ(roots.find(pki().ca_pem), std::string_view::npos);
}

TEST_F(Client, TlsWithTrustedRootSendsTheServerNameAndSucceeds) {
    TlsServer server(pki().server_chain_pem, pki().server_key_pem);
    SecureHttpClient client(trusting_test_ca());
    const std::string port = std::to_string(server.port());

    auto by_name = send(client, get("https://localhost:" + port + "/v1/models"));
    ASSERT_TRUE(by_name.has_value()) << by_name.error().message();
    EXPECT_EQ(by_name->body, "secure");
    EXPECT_EQ(server.server_name(), "localhost");

    auto again = send(client, get("https://localhost:" + port + "/v1/models"));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(server.handshakes(), 1);  // the TLS connection was reused

    auto by_address = send(client, get("https://127.0.0.1:" + port + "/"));
    ASSERT_TRUE(by_address.has_value()) << by_address.error().message();
    EXPECT_EQ(server.requests(), 3);
}

TEST_F(Client, TlsServerOutsideTheBuiltInRootsIsRefusedBeforeAnyRequest) {
    TlsServer server(pki().server_chain_pem, pki().server_key_pem);
    SecureHttpClient client;  // built-in roots only
    const std::string origin = "https://localhost:" + std::to_string(server.port());
    expect_unreachable(send(client, get(origin + "/v1/chat/completions")), origin,
                       "connection refused or host not found");
    EXPECT_TRUE(server.wait_for_failed(1));
    EXPECT_EQ(server.requests(), 0);
}

TEST_F(Client, TlsNameMismatchIsRefused) {
    TlsServer server(pki().other_chain_pem, pki().other_key_pem);
    SecureHttpClient client(trusting_test_ca());
    const std::string port = std::to_string(server.port());
    for (std::string origin : {"https://localhost:" + port, "https://127.0.0.1:" + port}) {
        expect_unreachable(send(client, get(origin + "/")), origin,
                           "connection refused or host not found");
    }
    EXPECT_EQ(server.requests(), 0);
}

}  // namespace
}  // namespace orvel
