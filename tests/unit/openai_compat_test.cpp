// The OpenAI-compatible client: endpoints, bodies, discovery, and whole and streamed completions
// against a scripted server on 127.0.0.1.

#include "ai/openai_compat.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ai/endpoints.hpp"
#include "ai/replies.hpp"
#include "ai/sse.hpp"
#include "support/json.hpp"
#include "support/json_tree.hpp"
#include "support/scripted_http_server.hpp"
#include "support/test_support.hpp"

namespace orvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using test::RecordedRequest;
using test::Reply;
using test::ScriptedHttpServer;
using Json = nlohmann::json;

// Expected detail of backend_unavailable when a plain-HTTP base URL names a host other than
// localhost. It is compared as a whole string, so any change to the client's wording fails
// RefusedEndpointsSendNothing.
constexpr std::string_view k_https_error =
    "Remote AI servers require HTTPS. Plain HTTP is only allowed on localhost.";
// Expected stream_error text when a local stream ends without a "stop" finish reason, as in "done
// without stop local", "plain json local" and "empty body local" in Stream.Events.
constexpr std::string_view k_local_unfinished_stream =
    "The local model stream ended before completion.";
// Expected stream_error text for a local whole completion whose finish reason is missing, is not a
// string, or is something other than "stop" or "length".
constexpr std::string_view k_local_unfinished_answer = "The local model did not finish its answer.";

// ---- helpers -------------------------------------------------------------------------------

ChatRequest sample_request(std::uint32_t max_tokens = 64) {
    // The default of 64 tokens is the number the Complete and Stream tables expect inside
    // AiError::truncated(64) when a reply ends with finish reason "length".
    return ChatRequest{"Be brief.", {{ChatRole::User, "Hello", false}}, max_tokens};
}

// One streamed chunk as llama-server writes it: delta content and a finish reason.
std::string content_event(const Json& content, const Json& finish_reason = nullptr) {
    Json chunk = {{"choices", Json::array({{{"delta", {{"content", content}}},
                                            {"finish_reason", finish_reason},
                                            {"index", 0}}})}};
    // The prefix is exactly six bytes ("data: "), which is why the upper-case case in
    // Stream.Events takes substr(6) to swap in "DATA: ".
    return "data: " + chunk.dump();
}

// An empty delta with finish reason "stop" adds no piece. For a local server it is what lets a
// stream end in success instead of the unfinished-stream error.
std::string stop_event() {
    return "data: " +
           Json{{"choices", Json::array({{{"delta", Json::object()}, {"finish_reason", "stop"}}})}}
               .dump();
}

// The non-streamed body shape, with the text under message.content. Both values are Json so tests
// can send null, numbers or non-string reasons.
std::string whole_reply(const Json& content, const Json& finish_reason) {
    return Json{
        {"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", content}}},
                                  {"finish_reason", finish_reason},
                                  {"index", 0}}})}}
        .dump();
}

// Wraps a body as a chunked 200 reply with the event-stream content type. The whole body goes out
// in one chunk, so line splitting is left to the client.
Reply event_stream(const std::string& body) {
    Reply r = Reply::chunked_head(200, {{"Content-Type", "text/event-stream"}});
    if (!body.empty()) r.then(Reply::chunk(body));  // an empty chunk would end the body
    // The last chunk closes the body. With an empty body the reply is only the head and this
    // terminator, which the "empty body" cases rely on.
    return std::move(r).then(Reply::last_chunk());
}

// Every part is followed by eol, the last one included, so lines({"a","b"}) is "a\nb\n". Cases
// that need a final line with no break join strings by hand.
std::string lines(std::initializer_list<std::string> parts, std::string_view eol = "\n") {
    std::string out;
    for (const auto& p : parts) {
        out += p;
        out += eol;
    }
    return out;
}

// An HttpClient that keeps a copy of every request and passes it on to a real client.
class RecordingClient final : public HttpClient {
  public:
    // The copy is pushed before the request is moved on, so sent keeps the url, headers, body and
    // timeout. Requests that bypass this client never show up here, as Stream.RequestShape checks.
    asio::awaitable<Result<HttpResponse>> send(HttpRequest request) override {
        sent.push_back(request);
        co_return co_await m_inner.send(std::move(request));
    }
    // Has no lock. Tests read it only after the io_context run has returned.
    std::vector<HttpRequest> sent;

  private:
    // The real client that does the network exchange with the scripted server on 127.0.0.1.
    SecureHttpClient m_inner;
};

// Members are built in declaration order: io, server, http, chat. The chat constructor reads
// server.url(path) and http, so server and http must stay declared above chat.
struct Fixture {
    // The defaults mean no API key, so no Authorization header. The model is named "m", so no
    // discovery runs. The base path is "/v1", so requests go to /v1/chat/completions and
    // /v1/models.
    explicit Fixture(test::ReplyHandler handler, std::string api_key = "", std::string model = "m",
                     std::string path = "/v1")
        : server(std::move(handler)),
          http(std::make_shared<RecordingClient>()),
          chat(server.url(path), std::move(api_key), model, http) {}

    template <class T>
    T run(asio::awaitable<T> task) {
        // An io_context that has run out of work stays stopped until restarted. Without this,
        // every run after the first in a test would return before the task starts.
        io.restart();
        // Each run is limited to 10 seconds, so a hung request fails the test instead of blocking
        // it.
        return test::run_async(io, std::move(task), 10s);
    }

    Result<std::string> complete(const ChatRequest& request,
                                 const std::optional<std::string>& format = std::nullopt) {
        // The response format string is passed through untouched. Complete.RequestShape checks
        // that its bytes appear as given in the body.
        return run(chat.complete(request, format));
    }
    Result<std::string> stream(ChatRequest request, std::vector<std::string>* pieces = nullptr) {
        // A callback is always installed. It records pieces only when the caller asked for them.
        DeltaCallback cb = [pieces](std::string_view p) {
            if (pieces) pieces->emplace_back(p);
        };
        // The coroutine takes the request and callback by value so they live in its frame across
        // every suspension. The pieces pointer stays valid because run blocks until the task ends.
        return run([](OpenAiCompatibleChat& c, ChatRequest r,
                      DeltaCallback cb) -> asio::awaitable<Result<std::string>> {
            co_return co_await c.stream(std::move(r), cb);
        }(chat, std::move(request), std::move(cb)));
    }
    std::size_t model_list_requests() const {
        // Counts the requests the server saw whose target ends in "/models". Discovery tests use
        // it to show the list was fetched once, or not at all.
        std::size_t n = 0;
        for (const auto& r : server.requests())
            n += r.target.ends_with("/models") ? 1 : 0;
        return n;
    }

    // Shared by every run of the fixture. Tests that spawn several coroutines drive it directly
    // with run_for.
    asio::io_context io;
    // Holds the handler that scripts each reply and records every request it receives.
    ScriptedHttpServer server;
    std::shared_ptr<RecordingClient> http;
    OpenAiCompatibleChat chat;
};

// A reply chosen by the test before each request; read on the server's thread.
class ReplySlot {
  public:
    // The handler is called on the server's thread, so writes and reads of m_reply share this
    // mutex.
    void set(Reply r) {
        std::lock_guard lock(m_mutex);
        m_reply = std::move(r);
    }
    test::ReplyHandler handler() {
        // Each request gets a copy of the reply set at that moment. The lambda captures this, so
        // the slot must outlive the server. Tests declare the slot before the Fixture, so the
        // fixture is destroyed first.
        return [this](const RecordedRequest&) {
            std::lock_guard lock(m_mutex);
            return m_reply;
        };
    }

  private:
    std::mutex m_mutex;
    // Until a test sets a reply, every request gets a 500 with an empty body.
    Reply m_reply = Reply::http(500, "");
};

// Waits until `signal` is cancelled by someone (used to end a race from inside a callback).
asio::awaitable<int> until_cancelled(asio::steady_timer& signal) {
    // as_tuple turns cancellation into an error code instead of an exception. When the callback
    // cancels the timer, this side of || finishes normally and wins the race.
    co_await signal.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return 0;
}

asio::awaitable<int> sleep_for(std::chrono::milliseconds d) {
    // The timer runs on the coroutine's own executor. When the other side of || wins, cancelling
    // this wait raises no exception, again through as_tuple.
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return 0;
}

void expect_error(const Result<std::string>& r, const AiError& expected) {
    // ASSERT_FALSE returns only from this helper. The caller carries on, which is why the streamed
    // half of RefusedEndpointsSendNothing still runs after a failed check here.
    ASSERT_FALSE(r.has_value()) << "unexpected success: " << *r;
    // On a mismatch, both errors are printed as JSON for comparison.
    EXPECT_EQ(r.error(), expected) << r.error().to_json() << " vs " << expected.to_json();
}

// ---- endpoints -----------------------------------------------------------------------------

TEST(Endpoints, DerivedFromBaseUrl) {
    struct Case {
        std::string base;
        std::optional<std::string> chat;
        std::optional<std::string> models;
    };
    const std::vector<Case> cases = {
        {" http://127.0.0.1:8080/v1/ ", "http://127.0.0.1:8080/v1/chat/completions",
         "http://127.0.0.1:8080/v1/models"},
        {"https://api.example.com/v1", "https://api.example.com/v1/chat/completions",
         "https://api.example.com/v1/models"},
        {"http://h/v1/chat/completions", "http://h/v1/chat/completions", "http://h/v1/models"},
        {"http://h/v1/chat/completions/", "http://h/v1/chat/completions", "http://h/v1/models"},
        {"http://h/v1//", "http://h/v1//chat/completions", "http://h/v1//models"},
        {"http://h/chat/completions/chat/completions", "http://h/chat/completions/chat/completions",
         "http://h/models"},
        // Unicode white space is trimmed too (U+00A0, U+3000, U+2028, U+0085).
        {"\u00a0\u3000http://h/v1\u2028\u0085", "http://h/v1/chat/completions",
         "http://h/v1/models"},
        // Nothing but the scheme is judged here.
        {"http://", "http://chat/completions", "http://models"},
        {"HTTP://h/v1", std::nullopt, std::nullopt},
        {"Https://h/v1", std::nullopt, std::nullopt},
        {"ftp://h/v1", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {" \t\n ", std::nullopt, std::nullopt},
        {"h/v1", std::nullopt, std::nullopt},
        // U+200B is not White_Space: it stays and spoils the scheme.
        {"\u200bhttp://h/v1", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // nullopt stands for a refused base URL. Both endpoint builders are held to the same
        // cases.
        EXPECT_EQ(chat_completions_endpoint(c.base), c.chat) << c.base;
        EXPECT_EQ(models_endpoint(c.base), c.models) << c.base;
    }
}

// ---- construction, messages, body ----------------------------------------------------------

TEST(Client, ConstructionTrimsOnlyTheModel) {
    // Only the model is trimmed, Unicode spaces included. The base URL and key keep their spaces,
    // as the next checks show.
    OpenAiCompatibleChat chat(" http://127.0.0.1:1/v1 ", " key ", " \u00a0model-x\u3000 ",
                              std::make_shared<SecureHttpClient>());
    EXPECT_EQ(chat.base_url(), " http://127.0.0.1:1/v1 ");
    EXPECT_EQ(chat.api_key(), " key ");
    EXPECT_EQ(chat.model(), "model-x");
    // Sampling values are unset and is_local is false by default. BodyKeysAndNumbers shows that
    // unset values leave their keys out of the body.
    EXPECT_FALSE(chat.temperature);
    EXPECT_FALSE(chat.top_p);
    EXPECT_FALSE(chat.is_local);
}

TEST(Client, MessagesStartWithTheSystemText) {
    ChatRequest empty{"", {}, 1};
    // Even with no text and no turns, the array starts with a system message. Keys come out
    // sorted, so "content" comes before "role".
    EXPECT_EQ(OpenAiCompatibleChat::messages(empty), R"([{"content":"","role":"system"}])");

    // Texts are not trimmed, and the third field of each turn does not appear in the output.
    ChatRequest r{" sys ", {{ChatRole::User, " u ", true}, {ChatRole::Assistant, "", false}}, 9};
    EXPECT_EQ(OpenAiCompatibleChat::messages(r),
              R"([{"content":" sys ","role":"system"},{"content":" u ","role":"user"},)"
              R"({"content":"","role":"assistant"}])");
    // Texts are escaped as the writer escapes them.
    ChatRequest escaped{"a\"b\n\x01", {{ChatRole::User, "\xC3\xA9/", false}}, 1};
    EXPECT_EQ(OpenAiCompatibleChat::messages(escaped),
              R"([{"content":"a\"b\n\u0001","role":"system"},{"content":")"
              "\xC3\xA9/"
              R"(","role":"user"}])");
}

TEST(Client, BodyKeysAndNumbers) {
    struct Case {
        const char* name;
        std::function<void(OpenAiCompatibleChat&)> setup;
        std::optional<std::string> format;
        bool stream;
        std::string expected;
    };
    const std::string msgs = R"([{"content":"S","role":"system"},{"content":"U","role":"user"}])";
    const std::vector<Case> cases = {
        {"plain", [](auto&) {}, std::nullopt, false,
         R"({"max_tokens":7,"messages":)" + msgs + R"(,"model":"m","stream":false})"},
        {"local with sampling",
         [](OpenAiCompatibleChat& c) {
             c.is_local = true;
             c.temperature = 0.2f;
             c.top_p = 0.9f;
         },
         std::nullopt, true,
         R"({"cache_prompt":false,"chat_template_kwargs":{"enable_thinking":false},"max_tokens":7,"messages":)" +
             msgs +
             R"(,"model":"m","stream":true,"temperature":0.20000000298023224,"top_p":0.8999999761581421})"},
        {"not finite",
         [](OpenAiCompatibleChat& c) {
             c.temperature = std::numeric_limits<float>::infinity();
             c.top_p = std::numeric_limits<float>::quiet_NaN();
         },
         std::nullopt, false,
         R"({"max_tokens":7,"messages":)" + msgs +
             R"(,"model":"m","stream":false,"temperature":null,"top_p":null})"},
        // Already the compact sorted text (the engine writes it from the request's schema): its
        // bytes go in unchanged.
        {"response format as given", [](auto&) {},
         R"({"json_schema":{"name":"result","schema":{"a":1,"b":[3,1]},"strict":true},"type":"json_schema"})",
         false,
         R"({"max_tokens":7,"messages":)" + msgs +
             R"(,"model":"m","response_format":{"json_schema":{"name":"result","schema":{"a":1,"b":[3,1]},"strict":true},"type":"json_schema"},"stream":false})"},
    };
    // Each case builds a new client, so one case's setup does not carry into the next.
    for (const auto& c : cases) {
        asio::io_context io;
        // The model " m " trims to "m", a named model, so chat_body needs no discovery and never
        // contacts port 1.
        OpenAiCompatibleChat chat("http://127.0.0.1:1/v1", "", " m ",
                                  std::make_shared<SecureHttpClient>());
        c.setup(chat);
        ChatRequest r{"S", {{ChatRole::User, "U", true}}, 7};
        // chat_body is awaited because, with no named model, it first resolves one.
        const std::string body = test::run_async(io, chat.chat_body(r, c.format, c.stream));
        EXPECT_EQ(body, c.expected) << c.name;
    }
}

// ---- pure readers --------------------------------------------------------------------------

TEST(Readers, ModelIds) {
    // Only objects whose "id" is a string count. Numbers, other keys, bare strings, null and
    // nested arrays are skipped. Duplicates and order are kept, so this input gives a, d, a.
    const auto data = json::parse_tree(
        R"([{"id":"a"},{"id":7},{"name":"x"},"c",{"id":"d"},{"id":"a"},null,[{"id":"e"}]])");
    ASSERT_TRUE(data.has_value());
    EXPECT_THAT(model_ids(data->root()), testing::ElementsAre("a", "d", "a"));
    const auto empty = json::parse_tree("[]");
    EXPECT_TRUE(model_ids(empty->root()).empty());
    // Of repeated "id" keys the last counts; anything but an array lists nothing.
    const auto repeated = json::parse_tree(R"([{"id":"x","id":"y"},{"id":"z","id":1}])");
    // In the second object the last "id" is the number 1, so that object lists nothing.
    EXPECT_THAT(model_ids(repeated->root()), testing::ElementsAre("y"));
    const auto object = json::parse_tree(R"({"id":"a"})");
    EXPECT_TRUE(model_ids(object->root()).empty());
    // A default Value is not an array, so it lists nothing.
    EXPECT_TRUE(model_ids(json::Value()).empty());
}

TEST(Readers, StripThinkBlocks) {
    // Leading white space, Unicode included, is trimmed. Then think blocks are removed only while
    // they open the text, and the rest is kept as is, trailing space too. Matching is
    // case-sensitive. An unclosed block empties the result. Nested blocks end at the first closing
    // marker, leaving "c</think>d".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  <think>a</think>\n  <think>b</think> answer  ", "answer  "},
        {"<think>never closed", ""},
        {"word <think>a</think> rest", "word <think>a</think> rest"},
        {"<THINK>a</THINK> x", "<THINK>a</THINK> x"},
        {"<think>a<think>b</think>c</think>d", "c</think>d"},
        {"<think>x</think>", ""},
        {" \u3000 ", ""},
        {"\u00a0<think></think>\u2029ok\u3000", "ok\u3000"},
        // The search for the closing marker starts after the opening one.
        {"<think></think>", ""},
        {"<think>/think>", ""},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(strip_think_blocks(in), out) << testing::PrintToString(in);
}

TEST(Readers, ApiErrorCutsCharacters) {
    std::string body;
    // The body is 300 copies of the two-byte "é", 600 bytes in all. The error keeps 240
    // characters, which is 480 bytes, so the cut never splits a character.
    for (int i = 0; i < 300; ++i)
        body += "\u00e9";
    const AiError e = api_error(body);
    EXPECT_EQ(e.kind(), ErrorKind::Api);
    EXPECT_EQ(e.text(), body.substr(0, 480));
    EXPECT_EQ(api_error("short").text(), "short");
}

// ---- server-sent event lines ---------------------------------------------------------------

struct LineOutcome {
    // Holds the step returned for the last line fed, or the error that stopped feeding.
    std::variant<LineStep, AiError> result;
    std::vector<std::string> pieces;
    // handle_sse_line writes this flag when a chunk carries finish reason "stop". The table reads
    // it back after feeding, which shows the context writes through to it.
    bool stopped = false;
};

LineOutcome feed(bool is_local, const std::vector<std::string>& input, std::string answer = "") {
    // The result starts as Continue, so an empty input reports Continue.
    LineOutcome out;
    DeltaCallback cb = [&](std::string_view p) { out.pieces.emplace_back(p); };
    // The 99 is the token limit that a "length" finish reports, as in AiError::truncated(99).
    // answer is the text gathered so far, which the local size cap is measured against.
    SseContext ctx{is_local, out.stopped, 99, answer, cb};
    out.result = LineStep::Continue;
    for (const auto& line : input) {
        auto r = handle_sse_line(ctx, line);
        if (!r) {
            out.result = r.error();
            break;
        }
        out.result = *r;
        // Feeding stops at the first Stop or error, as the stream reader would, so later lines in
        // a case are never seen.
        if (*r == LineStep::Stop) break;
    }
    return out;
}

TEST(SseLine, Table) {
    const auto C = LineStep::Continue;
    const auto S = LineStep::Stop;
    struct Case {
        const char* name;
        bool local;
        std::vector<std::string> lines;
        std::variant<LineStep, AiError> result;
        std::vector<std::string> pieces;
        bool stopped;
    };
    // A local server is strict: a lower-case [done], an empty or blank data field, or non-JSON is
    // a parse error, while a remote server skips them. Only the lower-case "data:" prefix is read,
    // and two data lines are never joined. A "stop" only sets the flag, so later content is still
    // delivered. An "error" key wins over content and stop, and its message must be a string. A
    // "length" finish drops its own chunk's content.
    const std::vector<Case> cases = {
        {"done spaced", false, {"data:  [DONE]  "}, S, {}, false},
        {"done tight", true, {"data:[DONE]"}, S, {}, false},
        {"done unicode spaces", true, {"data:\u00a0[DONE]\u3000\u2028"}, S, {}, false},
        {"done lower case remote", false, {"data: [done]"}, C, {}, false},
        {"done lower case local", true, {"data: [done]"}, AiError::parse(), {}, false},
        {"empty data remote", false, {"data:"}, C, {}, false},
        {"empty data local", true, {"data:"}, AiError::parse(), {}, false},
        {"blank data local", true, {"data:   "}, AiError::parse(), {}, false},
        {"upper-case prefix",
         true,
         {"DATA: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}"},
         C,
         {},
         false},
        {"short and other fields",
         true,
         {"", "data", ":", ": ping", "event: x", "id: 1", "retry: 5"},
         C,
         {},
         false},
        {"two data lines never joined",
         false,
         {"data: {\"choices\":[{\"delta\":", "data: {\"content\":\"x\"}}]}"},
         C,
         {},
         false},
        {"content", true, {content_event("a"), content_event("b")}, C, {"a", "b"}, false},
        {"stop with content, later content too",
         true,
         {content_event("a", "stop"), content_event("b")},
         C,
         {"a", "b"},
         true},
        {"stop and error",
         true,
         {R"(data: {"choices":[{"finish_reason":"stop"}],"error":{"message":"boom"}})"},
         AiError::stream_error("boom"),
         {},
         true},
        {"error null",
         false,
         {R"(data: {"error":null})"},
         AiError::stream_error("unknown stream error"),
         {},
         false},
        {"error message not a string",
         false,
         {R"(data: {"error":{"message":5}})"},
         AiError::stream_error("unknown stream error"),
         {},
         false},
        {"error as string",
         false,
         {R"(data: {"error":"bad"})"},
         AiError::stream_error("unknown stream error"),
         {},
         false},
        {"error empty message",
         false,
         {R"(data: {"error":{"message":""}})"},
         AiError::stream_error(""),
         {},
         false},
        {"error beside content",
         false,
         {R"(data: {"choices":[{"delta":{"content":"x"}}],"error":{"message":"m"}})"},
         AiError::stream_error("m"),
         {},
         false},
        {"length drops its content",
         false,
         {content_event("a"), content_event("b", "length")},
         AiError::truncated(99),
         {"a"},
         false},
        {"other finish reason", true, {content_event("a", "content_filter")}, C, {"a"}, false},
        {"no content shapes",
         true,
         {R"(data: {})", R"(data: {"choices":[]})",
          R"(data: {"choices":{"0":{"delta":{"content":"x"}}}})",
          R"(data: {"choices":[{"delta":{"role":"assistant","content":null}}]})",
          R"(data: {"choices":[{"delta":{"content":5}}]})", R"(data: {"choices":[{"delta":"x"}]})",
          R"(data: {"choices":["x"]})", content_event(""), R"(data: [1,2])", R"(data: "text")"},
         C,
         {},
         false},
        {"object-keyed pointer names finish reason",
         true,
         {R"(data: {"choices":{"0":{"finish_reason":"stop"}}})"},
         C,
         {},
         true},
        {"not json remote", false, {"data: {oops", content_event("x")}, C, {"x"}, false},
        {"not json local", true, {"data: {oops", content_event("x")}, AiError::parse(), {}, false},
        {"trailing garbage local", true, {R"(data: {} x)"}, AiError::parse(), {}, false},
        {"escaped content",
         false,
         {R"(data: {"choices":[{"delta":{"content":"\u00e9\n"}}]})"},
         C,
         {"\u00e9\n"},
         false},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty answer, so the local cap plays no part in the table.
        const LineOutcome out = feed(c.local, c.lines);
        EXPECT_EQ(out.result, c.result) << c.name;
        EXPECT_EQ(out.pieces, c.pieces) << c.name;
        EXPECT_EQ(out.stopped, c.stopped) << c.name;
    }
}

TEST(SseLine, LocalAnswerCapIsInclusive) {
    // 131072 - 3 is 131069 bytes. Adding "abc" gives exactly 131072, which is still allowed.
    // Adding "abcd" gives 131073, which is refused before the callback sees it.
    const std::string full(131072 - 3, 'x');
    auto out = feed(true, {content_event("abc")}, full);
    EXPECT_EQ(out.result, (std::variant<LineStep, AiError>(LineStep::Continue)));
    EXPECT_EQ(out.pieces.size(), 1u);

    out = feed(true, {content_event("abcd")}, full);
    EXPECT_EQ(out.result, (std::variant<LineStep, AiError>(AiError::parse())));
    EXPECT_TRUE(out.pieces.empty());

    // The same overflowing piece is delivered when the server is not local.
    out = feed(false, {content_event("abcd")}, full);
    EXPECT_EQ(out.pieces.size(), 1u);
}

// ---- model list and discovery --------------------------------------------------------------

TEST(ModelList, Replies) {
    struct Case {
        const char* name;
        Reply reply;
        Result<std::vector<std::string>> expected;
    };
    // Model ids are read from a top-level "data" array. A missing or non-array "data", or a bare
    // top-level array, lists nothing without an error. A non-2xx status becomes an API error
    // carrying the raw body, "unknown" when it is empty. Invalid UTF-8 is replaced with U+FFFD.
    const std::vector<Case> cases = {
        {"mixed data",
         Reply::http(
             200,
             R"({"object":"list","data":[{"id":"a"},{"id":7},{"name":"n"},"c",{"id":"d"},{"id":"a"}]})"),
         std::vector<std::string>{"a", "d", "a"}},
        {"no data", Reply::http(200, R"({"models":[]})"), std::vector<std::string>{}},
        {"data object", Reply::http(200, R"({"data":{"id":"a"}})"), std::vector<std::string>{}},
        {"top-level array", Reply::http(200, R"([{"id":"a"}])"), std::vector<std::string>{}},
        {"not json", Reply::http(200, "<html>"), fail(AiError::parse())},
        {"two values", Reply::http(200, "{} {}"), fail(AiError::parse())},
        {"503 empty", Reply::http(503, ""), fail(AiError::api("unknown"))},
        {"503 loading", Reply::http(503, R"({"error":{"message":"Loading model","code":503}})"),
         fail(AiError::api(R"({"error":{"message":"Loading model","code":503}})"))},
        {"invalid utf-8 body", Reply::http(500, "a\xff"), fail(AiError::api("a\ufffd"))},
    };
    // Declared before the Fixture so it outlives the server that calls its handler.
    ReplySlot slot;
    Fixture f(slot.handler());
    for (const auto& c : cases) {
        slot.set(c.reply);
        EXPECT_EQ(f.run(f.chat.list_models()), c.expected) << c.name;
    }
    // Exactly one request per case shows that list_models makes one attempt and does not retry
    // errors.
    ASSERT_EQ(f.http->sent.size(), cases.size());
    const HttpRequest& sent = f.http->sent.front();
    // The list request is a GET with no headers when there is no key, no body, and a 10-second
    // timeout.
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.url, f.server.url("/v1/models"));
    EXPECT_TRUE(sent.headers.empty());
    EXPECT_FALSE(sent.body);
    EXPECT_EQ(sent.timeout, std::chrono::milliseconds(10s));
}

TEST(ModelList, BearerOnlyWithKey) {
    Fixture f([](const RecordedRequest&) { return Reply::http(200, R"({"data":[]})"); },
              " secret ");
    ASSERT_TRUE(f.run(f.chat.list_models()));
    ASSERT_EQ(f.http->sent.size(), 1u);
    EXPECT_EQ(f.http->sent[0].headers, (HeaderList{{"Authorization", "Bearer  secret "}}));
    // On the wire the value's trailing space is not significant; the inner one stays.
    EXPECT_EQ(f.server.requests().at(0).header("authorization"), "Bearer  secret");
}

TEST(ModelList, BadBaseUrlSendsNothing) {
    auto http = std::make_shared<RecordingClient>();
    // The ftp scheme fails the endpoint check, so list_models returns bad_url before any request
    // is built.
    OpenAiCompatibleChat chat("ftp://127.0.0.1/v1", "", "", http);
    asio::io_context io;
    EXPECT_EQ(test::run_async(io, chat.list_models()), fail(AiError::bad_url()));
    EXPECT_TRUE(http->sent.empty());
}

TEST(Discovery, FirstListedModelFetchedOnce) {
    Fixture f(
        [](const RecordedRequest& r) {
            if (r.target == "/v1/models")
                return Reply::http(200, R"({"data":[{"id":"a"},{"id":"b"}]})");
            return Reply::http(200, whole_reply("ok", "stop"));
        },
        "", "  ");
    // The name reported before discovery is the trimmed empty string.
    EXPECT_EQ(f.chat.model(), "");
    for (int i = 0; i < 3; ++i) {
        // Three bodies all name "a", the first id listed, and together with the completion below
        // they cause only one list request.
        Json body = Json::parse(f.run(f.chat.chat_body(sample_request(), std::nullopt, false)));
        EXPECT_EQ(body["model"], "a");
    }
    EXPECT_EQ(f.complete(sample_request()), "ok");
    EXPECT_EQ(Json::parse(f.server.requests().back().body)["model"], "a");
    EXPECT_EQ(f.model_list_requests(), 1u);
}

// A failed list fetch is remembered. The model stays empty for every later call, the body sends
// "model":"", and the list is never fetched again.
TEST(Discovery, FailureLeavesEmptyNameForever) {
    Fixture f(
        [](const RecordedRequest& r) {
            if (r.target == "/v1/models") return Reply::http(500, "down");
            return Reply::http(200, whole_reply("ok", "stop"));
        },
        "", "");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(f.run(f.chat.resolve_model()), "");
        EXPECT_EQ(f.complete(sample_request()), "ok");
        EXPECT_EQ(Json::parse(f.server.requests().back().body)["model"], "");
    }
    EXPECT_EQ(f.model_list_requests(), 1u);
}

TEST(Discovery, NamedModelNeverAsks) {
    // A named model is used as is, so resolve_model returns "m" without contacting the server.
    Fixture f([](const RecordedRequest&) { return Reply::http(200, whole_reply("ok", "stop")); });
    EXPECT_EQ(f.run(f.chat.resolve_model()), "m");
    EXPECT_EQ(f.complete(sample_request()), "ok");
    EXPECT_EQ(f.model_list_requests(), 0u);
}

TEST(Discovery, ConcurrentCallsShareOneDiscovery) {
    Fixture f([](const RecordedRequest&) { return Reply::http(200, R"({"data":[{"id":"x"}]})"); },
              "", "");
    std::vector<std::string> got;
    // All four coroutines are spawned before the context runs, so they all ask while one discovery
    // is in flight and all share its result.
    for (int i = 0; i < 4; ++i) {
        asio::co_spawn(
            f.io,
            [&]() -> asio::awaitable<void> { got.push_back(co_await f.chat.resolve_model()); },
            [](std::exception_ptr e) {
                // Rethrowing lets an exception from a coroutine escape run_for and fail the test
                // instead of being lost.
                if (e) std::rethrow_exception(e);
            });
    }
    f.io.run_for(5s);
    EXPECT_THAT(got, testing::ElementsAre("x", "x", "x", "x"));
    EXPECT_EQ(f.model_list_requests(), 1u);
}

// The first discovery is held by the server and abandoned; the permit must pass to the next
// waiting call, which then runs discovery itself; a waiter abandoned on the way is skipped.
TEST(Discovery, AbandonedDiscoveryPassesThePermit) {
    // Atomic because the handler runs on the server's thread while the test reads the count on its
    // own.
    std::atomic<int> model_requests = 0;
    Fixture f(
        [&](const RecordedRequest&) {
            // The first list request gets no reply at all, so that discovery waits until it is
            // abandoned.
            if (model_requests++ == 0) return Reply::none();
            return Reply::http(200, R"({"data":[{"id":"late"}]})");
        },
        "", "");

    std::vector<std::string> results(3, "<unset>");
    // || cancels whichever side finishes last. Index 0 means resolve_model finished first, and its
    // name is stored.
    auto racer = [&](int index, std::chrono::milliseconds limit) -> asio::awaitable<void> {
        auto r = co_await (f.chat.resolve_model() || sleep_for(limit));
        results[static_cast<std::size_t>(index)] = r.index() == 0 ? std::get<0>(r) : "<abandoned>";
    };
    auto rethrow = [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    };
    // Timeline: racer 1 gives up at 50 ms while waiting, and racer 0 gives up at 100 ms while
    // holding the unanswered request. The permit then passes to racer 2, which sends the second
    // list request and gets "late".
    asio::co_spawn(f.io, racer(0, 100ms), rethrow);   // holds the permit, abandoned
    asio::co_spawn(f.io, racer(1, 50ms), rethrow);    // waits, abandoned first
    asio::co_spawn(f.io, racer(2, 5000ms), rethrow);  // waits, inherits the permit
    f.io.run_for(3s);

    EXPECT_EQ(results, (std::vector<std::string>{"<abandoned>", "<abandoned>", "late"}));
    // Two requests in all: the waiter abandoned at 50 ms never sent one.
    EXPECT_EQ(model_requests.load(), 2);
    // The abandoned request's connection is closed, not left running.
    EXPECT_TRUE(f.server.wait_until([&] { return f.server.closed_count_unlocked() >= 1; }));
    // The value is final now.
    EXPECT_EQ(f.run(f.chat.resolve_model()), "late");
    // The stored name is reused, and no third request is made.
    EXPECT_EQ(model_requests.load(), 2);
}

TEST(Discovery, AbandonedAloneLetsALaterCallRunIt) {
    std::atomic<int> model_requests = 0;
    Fixture f(
        [&](const RecordedRequest&) {
            if (model_requests++ == 0) return Reply::none();
            return Reply::http(200, R"({"data":[{"id":"second"}]})");
        },
        "", "");
    // The 50 ms sleep beats the unanswered discovery, and no other call is waiting to take it
    // over.
    auto r = f.run([](OpenAiCompatibleChat& c) -> asio::awaitable<std::variant<std::string, int>> {
        co_return co_await (c.resolve_model() || sleep_for(50ms));
    }(f.chat));
    EXPECT_EQ(r.index(), 1u);
    // A later call runs discovery from the start and gets the second reply, "second".
    EXPECT_EQ(f.run(f.chat.resolve_model()), "second");
    EXPECT_EQ(model_requests.load(), 2);
}

// ---- whole completions ---------------------------------------------------------------------

TEST(Complete, Replies) {
    struct Case {
        const char* name;
        bool local;
        Reply reply;
        Result<std::string> expected;
    };
    // 300 bytes of 'e', expected back cut to its first 240 characters.
    const std::string long_body(300, 'e');
    // Local and remote differ only in how the finish reason is judged. Local accepts only "stop";
    // remote also takes other or missing reasons. "length" gives truncated(64) for both. Content
    // must be a string. Trailing white space after the JSON is allowed, but other trailing bytes
    // are not. Think blocks and leading white space are stripped. Any 2xx status is accepted, and
    // error bodies are kept whole, trailing newline included.
    const std::vector<Case> cases = {
        {"plain", false, Reply::http(200, whole_reply("Hello", "stop")), "Hello"},
        {"500 empty", false, Reply::http(500, ""), fail(AiError::api("unknown"))},
        {"500 json body kept as text", true,
         Reply::http(500, R"({"error":{"message":"x"}})"
                          "\n"),
         fail(AiError::api(R"({"error":{"message":"x"}})"
                           "\n"))},
        {"400 long body", false, Reply::http(400, long_body),
         fail(AiError::api(long_body.substr(0, 240)))},
        {"empty object remote", false, Reply::http(200, "{}"), fail(AiError::parse())},
        {"empty object local", true, Reply::http(200, "{}"),
         fail(AiError::stream_error(std::string(k_local_unfinished_answer)))},
        {"length remote", false, Reply::http(200, whole_reply("complete text", "length")),
         fail(AiError::truncated(64))},
        {"length local", true, Reply::http(200, whole_reply("complete text", "length")),
         fail(AiError::truncated(64))},
        {"other reason remote", false, Reply::http(200, whole_reply("t", "content_filter")), "t"},
        {"other reason local", true, Reply::http(200, whole_reply("t", "content_filter")),
         fail(AiError::stream_error(std::string(k_local_unfinished_answer)))},
        {"no reason remote", false,
         Reply::http(200, R"({"choices":[{"message":{"content":"t"}}]})"), "t"},
        {"no reason local", true, Reply::http(200, R"({"choices":[{"message":{"content":"t"}}]})"),
         fail(AiError::stream_error(std::string(k_local_unfinished_answer)))},
        {"reason not a string local", true, Reply::http(200, whole_reply("t", 1)),
         fail(AiError::stream_error(std::string(k_local_unfinished_answer)))},
        {"null content", false, Reply::http(200, whole_reply(nullptr, "stop")),
         fail(AiError::parse())},
        {"number content", true, Reply::http(200, whole_reply(3, "stop")), fail(AiError::parse())},
        {"no message", false, Reply::http(200, R"({"choices":[{"finish_reason":"stop"}]})"),
         fail(AiError::parse())},
        {"empty choices", false, Reply::http(200, R"({"choices":[]})"), fail(AiError::parse())},
        {"not json", false, Reply::http(200, "Hello"), fail(AiError::parse())},
        {"trailing garbage", false, Reply::http(200, whole_reply("t", "stop") + "x"),
         fail(AiError::parse())},
        {"trailing white space", true, Reply::http(200, whole_reply("t", "stop") + " \r\n"), "t"},
        {"think block", true,
         Reply::http(200, whole_reply(" <think>hm</think>\n\n{\"a\":1} ", "stop")), "{\"a\":1} "},
        {"only think block", true, Reply::http(200, whole_reply("<think>hm</think>", "stop")), ""},
        {"only white space", false, Reply::http(200, whole_reply(" \n ", "stop")), ""},
        {"unclosed think", false, Reply::http(200, whole_reply("<think>hm", "stop")), ""},
        {"2xx other than 200", false, Reply::http(203, whole_reply("ok", "stop")), "ok"},
    };
    ReplySlot slot;
    // One fixture serves every case. is_local is a public field, so each case can switch it before
    // its request.
    Fixture f(slot.handler());
    for (const auto& c : cases) {
        slot.set(c.reply);
        f.chat.is_local = c.local;
        EXPECT_EQ(f.complete(sample_request()), c.expected) << c.name;
    }
}

TEST(Complete, RequestShape) {
    // The key "k 1" contains a space, so the header value checked below is "Bearer k 1".
    for (std::string key : {"", "k 1"}) {
        Fixture f(
            [](const RecordedRequest&) { return Reply::http(200, whole_reply("ok", "stop")); },
            key);
        const std::string format = R"({"type":"json_object"})";
        ASSERT_EQ(f.complete(sample_request(), format), "ok");
        ASSERT_EQ(f.http->sent.size(), 1u);
        const HttpRequest& sent = f.http->sent[0];
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.url, f.server.url("/v1/chat/completions"));
        // Whole completions get a 900-second timeout, compared with 10 seconds for the model list.
        EXPECT_EQ(sent.timeout, std::chrono::milliseconds(900s));
        // The content type comes first, and Authorization is added only when a key is set.
        HeaderList expected_headers = {{"content-type", "application/json"}};
        if (!key.empty()) expected_headers.emplace_back("Authorization", "Bearer " + key);
        EXPECT_EQ(sent.headers, expected_headers);
        const RecordedRequest seen = f.server.requests().at(0);
        // Counts headers as received, so the Authorization header must appear exactly once on the
        // wire, or not at all without a key.
        EXPECT_EQ(seen.header_count("authorization"), key.empty() ? 0u : 1u);
        EXPECT_EQ(
            seen.body,
            R"({"max_tokens":64,"messages":[{"content":"Be brief.","role":"system"},{"content":"Hello","role":"user"}],"model":"m","response_format":{"type":"json_object"},"stream":false})");
    }
}

TEST(Complete, RefusedEndpointsSendNothing) {
    struct Case {
        std::string base;
        AiError expected;
    };
    const std::vector<Case> cases = {
        {"ftp://127.0.0.1/v1", AiError::bad_url()},
        {"  ", AiError::bad_url()},
        {"HTTP://127.0.0.1/v1", AiError::bad_url()},
        {"http://192.0.2.10/v1", AiError::backend_unavailable(std::string(k_https_error))},
        {"http://user@127.0.0.1/v1", AiError::backend_unavailable(std::string(k_https_error))},
    };
    for (const auto& c : cases) {
        // No model: a request that got past the checks would first ask for the model list.
        auto http = std::make_shared<RecordingClient>();
        // A key is set, yet no request may be sent, which the check on http->sent below confirms.
        OpenAiCompatibleChat chat(c.base, "k", "", http);
        asio::io_context io;
        expect_error(test::run_async(io, chat.complete(sample_request(), std::nullopt)),
                     c.expected);
        std::vector<std::string> pieces;
        DeltaCallback cb = [&](std::string_view p) { pieces.emplace_back(p); };
        // The context stopped after the first run, so it is restarted before the streamed attempt.
        io.restart();
        expect_error(test::run_async(io, chat.stream(sample_request(), cb)), c.expected);
        EXPECT_TRUE(http->sent.empty()) << c.base;
        EXPECT_TRUE(pieces.empty());
    }
}

TEST(Complete, TransportFailureIsUnreachable) {
    // A port that was just free: nothing listens there.
    std::string url;
    {
        // The server is destroyed at the end of this block, so its port is closed by the time the
        // client connects.
        ScriptedHttpServer gone(Reply::none());
        url = gone.url("/v1");
    }
    OpenAiCompatibleChat chat(url, "", "m", std::make_shared<SecureHttpClient>());
    asio::io_context io;
    auto r = test::run_async(io, chat.complete(sample_request(), std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Unreachable);
    // A refused connection is reported with this fixed detail text.
    EXPECT_EQ(r.error().detail(), "connection refused or host not found");
    io.restart();
    DeltaCallback cb = [](std::string_view) {};
    // The streamed path reports the same Unreachable kind through its own HTTP client.
    r = test::run_async(io, chat.stream(sample_request(), cb));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Unreachable);
}

// Abandoned while waiting for the reply (a named model) and while waiting for discovery (no
// model): the request in flight is closed, and a later call on the same client still works.
TEST(Complete, AbandonedWhileWaitingClosesTheRequest) {
    // With model "m" the first request, held without reply, is the chat request. With an empty
    // model it is the list request. Either way the counter makes only the first request go
    // unanswered.
    for (std::string model : {"m", ""}) {
        std::atomic<int> requests = 0;
        Fixture f(
            [&](const RecordedRequest& r) {
                if (requests++ == 0) return Reply::none();
                if (r.target == "/v1/models") return Reply::http(200, R"({"data":[{"id":"x"}]})");
                return Reply::http(200, whole_reply("ok", "stop"));
            },
            "", model);
        auto r = f.run([](OpenAiCompatibleChat& c) -> asio::awaitable<int> {
            // Request and format are named locals in the coroutine frame, so the references
            // complete takes stay valid through the whole race.
            const ChatRequest request = sample_request();
            const std::optional<std::string> no_format;
            auto v = co_await (c.complete(request, no_format) || sleep_for(100ms));
            co_return static_cast<int>(v.index());
        }(f.chat));
        // Index 1 means the 100 ms sleep won and the completion was abandoned.
        EXPECT_EQ(r, 1) << model;
        // Exactly one connection closed shows the abandoned request was torn down and not left
        // waiting.
        EXPECT_TRUE(f.server.wait_until([&] { return f.server.closed_count_unlocked() == 1; }))
            << model;
        // With an empty model this later call runs discovery again, gets "x", and then completes.
        EXPECT_EQ(f.complete(sample_request()), "ok") << model;
    }
}

// ---- streamed completions ------------------------------------------------------------------

TEST(Stream, Events) {
    struct Case {
        const char* name;
        bool local;
        std::string body;
        Result<std::string> expected;
        std::vector<std::string> pieces;
    };
    // Shared by the local cases that end without a "stop" finish reason.
    const auto unfinished = fail(AiError::stream_error(std::string(k_local_unfinished_stream)));
    // "[DONE]" ends reading even when more events follow. A remote stream may simply end with the
    // body, but a local one needs a "stop" first. A body that is plain JSON has no data lines:
    // remote gets an empty success, local gets the unfinished error. A last line with no break, a
    // trailing lone carriage return, or CRLF endings are all still read.
    const std::vector<Case> cases = {
        {"llama-server shape",
         true,
         lines(
             {R"(data: {"choices":[{"delta":{"role":"assistant","content":null},"finish_reason":null}]})",
              "", content_event("Hel"), "", content_event("lo"), "", stop_event(), "",
              "data: [DONE]", ""}),
         "Hello",
         {"Hel", "lo"}},
        {"done spaced ends the stream",
         false,
         lines({content_event("a"), "data:  [DONE]  ", content_event("after")}),
         "a",
         {"a"}},
        {"done tight ends the stream",
         false,
         lines({content_event("a"), "data:[DONE]", content_event("after")}),
         "a",
         {"a"}},
        {"done lower case ignored remote",
         false,
         lines({content_event("a"), "data: [done]", content_event("b")}),
         "ab",
         {"a", "b"}},
        {"done lower case local",
         true,
         lines({content_event("a"), "data: [done]"}),
         fail(AiError::parse()),
         {"a"}},
        {"done without stop local",
         true,
         lines({content_event("a"), "data: [DONE]"}),
         unfinished,
         {"a"}},
        {"empty data line remote", false, lines({"data:", content_event("a")}), "a", {"a"}},
        {"empty data line local",
         true,
         lines({content_event("a"), "data:", stop_event()}),
         fail(AiError::parse()),
         {"a"}},
        {"upper-case prefix ignored",
         false,
         lines({"DATA: " + content_event("x").substr(6), content_event("y")}),
         "y",
         {"y"}},
        {"two data lines of one event",
         false,
         lines({content_event("a"), content_event("b"), ""}),
         "ab",
         {"a", "b"}},
        {"stop with content then more",
         true,
         lines({content_event("a", "stop"), content_event("b")}),
         "ab",
         {"a", "b"}},
        {"stop and error",
         true,
         lines({R"(data: {"choices":[{"finish_reason":"stop"}],"error":{"message":"boom"}})"}),
         fail(AiError::stream_error("boom")),
         {}},
        {"error mid-stream",
         false,
         lines({content_event("a"), R"(data: {"error":{"code":500}})", content_event("b")}),
         fail(AiError::stream_error("unknown stream error")),
         {"a"}},
        {"length",
         true,
         lines({content_event("a"), content_event("b", "length")}),
         fail(AiError::truncated(64)),
         {"a"}},
        {"other reason remote", false, lines({content_event("a", "tool_calls")}), "a", {"a"}},
        {"other reason local", true, lines({content_event("a", "tool_calls")}), unfinished, {"a"}},
        {"plain json remote", false, whole_reply("x", "stop"), "", {}},
        {"plain json local", true, whole_reply("x", "stop"), unfinished, {}},
        {"last event without line break",
         false,
         content_event("a") + "\n" + content_event("z"),
         "az",
         {"a", "z"}},
        {"last stop without line break",
         true,
         content_event("a") + "\n" + stop_event(),
         "a",
         {"a"}},
        {"last line carriage return only",
         true,
         lines({content_event("a"), stop_event()}) + "\r",
         "a",
         {"a"}},
        {"crlf lines",
         true,
         lines({content_event("a"), "", stop_event(), "", "data: [DONE]"}, "\r\n"),
         "a",
         {"a"}},
        {"comments and fields",
         true,
         lines({":", ": keep-alive", "event: message", "id: 3", "retry: 10", content_event("a"),
                stop_event()}),
         "a",
         {"a"}},
        {"not json remote", false, lines({"data: hello", content_event("a")}), "a", {"a"}},
        {"not json local",
         true,
         lines({content_event("a"), "data: hello", stop_event()}),
         fail(AiError::parse()),
         {"a"}},
        {"white space kept",
         false,
         lines({content_event(" a "), content_event("\n")}),
         " a \n",
         {" a ", "\n"}},
        {"empty body remote", false, "", "", {}},
        {"empty body local", true, "", unfinished, {}},
    };
    ReplySlot slot;
    // One fixture and one reply slot serve every case, with is_local set per case.
    Fixture f(slot.handler());
    for (const auto& c : cases) {
        // The whole event text goes out in one chunk, so any line splitting is done by the client.
        slot.set(event_stream(c.body));
        f.chat.is_local = c.local;
        std::vector<std::string> pieces;
        EXPECT_EQ(f.stream(sample_request(), &pieces), c.expected) << c.name;
        EXPECT_EQ(pieces, c.pieces) << c.name;
    }
}

TEST(Stream, EventsSplitAtEveryByte) {
    // The two-byte "é" characters let some cuts fall inside a UTF-8 sequence.
    const std::string body =
        lines({content_event("\u00e9t\u00e9"), "", ": x", stop_event(), "data: [DONE]"});
    ReplySlot slot;
    Fixture f(slot.handler());
    f.chat.is_local = true;
    // Cuts run from 1 to size - 1, so both chunks are non-empty. An empty chunk would end the
    // chunked body early.
    for (std::size_t cut = 1; cut < body.size(); ++cut) {
        slot.set(Reply::chunked_head(200)
                     .then(Reply::chunk(body.substr(0, cut)))
                     .then(Reply::chunk(body.substr(cut)), 1ms)
                     .then(Reply::last_chunk()));
        std::vector<std::string> pieces;
        // One intact piece at every cut shows that bytes are gathered into whole lines before any
        // line is decoded.
        EXPECT_EQ(f.stream(sample_request(), &pieces), "\u00e9t\u00e9") << cut;
        EXPECT_EQ(pieces, std::vector<std::string>{"\u00e9t\u00e9"}) << cut;
    }
}

TEST(Stream, LocalAnswerCap) {
    // Two pieces of 65536 bytes make exactly 131072, which is the largest local answer allowed.
    const std::string half(65536, 'x');
    ReplySlot slot;
    Fixture f(slot.handler());
    f.chat.is_local = true;

    slot.set(event_stream(lines({content_event(half), content_event(half), stop_event()})));
    std::vector<std::string> pieces;
    auto r = f.stream(sample_request(), &pieces);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 131072u);
    EXPECT_EQ(pieces.size(), 2u);

    // Here the second piece is 65537 bytes, for a total of 131073. The stream fails with a parse
    // error, and only the first piece reached the callback.
    slot.set(event_stream(lines({content_event(half), content_event(half + "y"), stop_event()})));
    pieces.clear();
    EXPECT_EQ(f.stream(sample_request(), &pieces), fail(AiError::parse()));
    EXPECT_EQ(pieces, std::vector<std::string>{half});

    // Other servers are not capped.
    f.chat.is_local = false;
    // The slot still holds the 131073-byte reply, which is accepted once the server is no longer
    // local.
    pieces.clear();
    r = f.stream(sample_request(), &pieces);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 131073u);
}

TEST(Stream, StatusErrors) {
    struct Case {
        const char* name;
        Reply reply;
        AiError expected;
    };
    std::string long_body;
    // Each "é\n" is three bytes. Line feeds are removed before the cut, which leaves 300 "é", and
    // 240 of them are kept.
    for (int i = 0; i < 300; ++i)
        long_body += "\u00e9\n";
    // Error bodies of streamed requests lose their line feeds: "bad\ngate" becomes "badgate", and
    // "\r\n" leaves "\r". If nothing remains, the text is "Status" plus the code. This differs
    // from whole completions, which keep the trailing newline.
    const std::vector<Case> cases = {
        {"only line feeds", Reply::http(500, "\n\n\n"), AiError::api("Status 500")},
        {"crlf", Reply::http(500, "\r\n"), AiError::api("\r")},
        {"empty 404", Reply::http(404, ""), AiError::api("Status 404")},
        {"json body",
         Reply::http(401, R"({"error":{"message":"Invalid API Key"}})"
                          "\n"),
         AiError::api(R"({"error":{"message":"Invalid API Key"}})")},
        {"cut by characters", Reply::http(503, long_body), AiError::api([] {
             std::string s;
             for (int i = 0; i < 240; ++i)
                 s += "\u00e9";
             return s;
         }())},
        {"invalid utf-8", Reply::http(500, "\xff"), AiError::api("\ufffd")},
        {"chunked error body",
         Reply::chunked_head(502).then(Reply::chunk("bad\ngate")).then(Reply::last_chunk()),
         AiError::api("badgate")},
        {"redirect is not followed", Reply::http(301, "", {{"Location", "/elsewhere"}}),
         AiError::api("Status 301")},
    };
    ReplySlot slot;
    Fixture f(slot.handler());
    for (const auto& c : cases) {
        slot.set(c.reply);
        std::vector<std::string> pieces;
        expect_error(f.stream(sample_request(), &pieces), c.expected);
        EXPECT_TRUE(pieces.empty()) << c.name;
    }
    // One request per case shows that neither errors nor the redirect led to a second request.
    EXPECT_EQ(f.server.requests().size(), cases.size());
}

TEST(Stream, RequestShape) {
    for (std::string key : {"", "k"}) {
        Fixture f(
            [](const RecordedRequest&) {
                return event_stream(lines({content_event("a"), stop_event(), "data: [DONE]"}));
            },
            key);
        // Local mode plus both sampling values, so the streamed body carries every optional key.
        f.chat.is_local = true;
        f.chat.temperature = 0.2f;
        f.chat.top_p = 0.9f;
        ASSERT_EQ(f.stream(sample_request()), "a");
        const RecordedRequest seen = f.server.requests().at(0);
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.target, "/v1/chat/completions");
        EXPECT_EQ(seen.header("content-type"), "application/json");
        // At most one Authorization header reaches the server, and none when the key is empty.
        EXPECT_EQ(seen.header_count("authorization"), key.empty() ? 0u : 1u);
        if (!key.empty()) {
            EXPECT_EQ(seen.header("Authorization"), "Bearer k");
        }
        EXPECT_EQ(
            seen.body,
            R"({"cache_prompt":false,"chat_template_kwargs":{"enable_thinking":false},"max_tokens":64,"messages":[{"content":"Be brief.","role":"system"},{"content":"Hello","role":"user"}],"model":"m","stream":true,"temperature":0.20000000298023224,"top_p":0.8999999761581421})");
        // Streamed requests go through the client's own HTTP client.
        EXPECT_TRUE(f.http->sent.empty());
    }
}

TEST(Stream, DiscoveryBeforeStreaming) {
    Fixture f(
        [](const RecordedRequest& r) {
            // Only the list request gets a model list. Every chat request gets one remote event
            // with no "stop", which a remote stream accepts.
            if (r.target == "/v1/models") return Reply::http(200, R"({"data":[{"id":"found"}]})");
            return event_stream(lines({content_event("a")}));
        },
        "", "");
    // Two streams run here, but discovery happens once, and its result is used by both.
    ASSERT_EQ(f.stream(sample_request()), "a");
    ASSERT_EQ(f.stream(sample_request()), "a");
    EXPECT_EQ(Json::parse(f.server.requests().back().body)["model"], "found");
    EXPECT_EQ(f.model_list_requests(), 1u);
}

// The server sends one line and then nothing more; the piece must still reach the callback,
// which ends the race, so the stream is abandoned while the server holds the connection open.
TEST(Stream, PieceArrivesAsSoonAsItsLineIsComplete) {
    for (bool split : {false, true}) {
        // Head only so far; the event chunks are added below.
        Reply reply = Reply::chunked_head(200, {{"Content-Type", "text/event-stream"}});
        if (split) {
            // The line feed comes 30 ms after the rest of the line.
            reply.then(Reply::chunk(content_event("first"))).then(Reply::chunk("\n"), 30ms);
        } else {
            reply.then(Reply::chunk(content_event("first") + "\n"));
        }
        // Hold keeps the connection open after the last scripted chunk, so the stream can end only
        // when the test abandons it.
        reply.after = Reply::After::Hold;
        // Each request gets a copy of the scripted reply.
        Fixture f([reply](const RecordedRequest&) { return reply; });
        std::vector<std::string> pieces;
        std::size_t pieces_at_end = 0;
        f.run([&]() -> asio::awaitable<void> {
            // The timer never expires, so only the callback's cancel can end until_cancelled.
            asio::steady_timer seen(co_await asio::this_coro::executor,
                                    asio::steady_timer::time_point::max());
            DeltaCallback cb = [&](std::string_view p) {
                pieces.emplace_back(p);
                // Cancelling from inside the callback makes the timer side of || win and abandons
                // the stream.
                seen.cancel();
            };
            ChatRequest request = sample_request();
            auto r = co_await (f.chat.stream(std::move(request), cb) || until_cancelled(seen));
            // Index 1 means the stream was abandoned and did not finish.
            EXPECT_EQ(r.index(), 1u);
            pieces_at_end = pieces.size();
        }());
        EXPECT_EQ(pieces, std::vector<std::string>{"first"});
        // Nothing more after the operation was abandoned, and the request is gone.
        f.io.restart();
        f.io.run_for(50ms);
        EXPECT_EQ(pieces.size(), pieces_at_end);
        // The server sees the held connection close once the stream is abandoned.
        EXPECT_TRUE(f.server.wait_until([&] { return f.server.closed_count_unlocked() == 1; }));
    }
}

// Abandoning at each await: waiting for the head, while events keep arriving, and while waiting
// for discovery.
TEST(Stream, AbandonedAtEveryAwait) {
    const std::string many = [] {
        std::string s;
        // 40 events per chunk, so a chunk brings many pieces in one read.
        for (int i = 0; i < 40; ++i)
            s += content_event("p") + "\n";
        return s;
    }();
    struct Case {
        const char* name;
        std::string model;
        std::function<Reply(const RecordedRequest&)> handler;
    };
    const std::vector<Case> cases = {
        {"waiting for the head", "m", [](const RecordedRequest&) { return Reply::none(); }},
        {"reading events", "m",
         [&](const RecordedRequest&) {
             Reply r = Reply::chunked_head(200);
             // Up to 100 chunks spaced 5 ms apart, then the connection is held open, so events are
             // still arriving when the stream is abandoned.
             for (int i = 0; i < 100; ++i)
                 r.then(Reply::chunk(many), 5ms);
             return std::move(r).with_after(Reply::After::Hold);
         }},
        {"waiting for discovery", "", [](const RecordedRequest&) { return Reply::none(); }},
    };
    for (const auto& c : cases) {
        Fixture f(c.handler, "", c.model);
        std::size_t pieces = 0;
        std::size_t pieces_at_end = 0;
        // Only the reading case is abandoned by the callback. The other two use a 120 ms timer,
        // because no piece can arrive to cancel it.
        const bool reading = std::string_view(c.name) == "reading events";
        f.run([&]() -> asio::awaitable<void> {
            // Abandoned mid-events once the first piece is in, however slowly it came; in the
            // other cases nothing can arrive, so a while is enough.
            asio::steady_timer abandon(co_await asio::this_coro::executor,
                                       reading ? asio::steady_timer::time_point::max()
                                               : asio::steady_timer::clock_type::now() + 120ms);
            DeltaCallback cb = [&](std::string_view) {
                ++pieces;
                abandon.cancel();
            };
            ChatRequest request = sample_request();
            auto r = co_await (f.chat.stream(std::move(request), cb) || until_cancelled(abandon));
            EXPECT_EQ(r.index(), 1u) << c.name;
            pieces_at_end = pieces;
        }());
        f.io.restart();
        // After the abandonment the context runs another 100 ms. The piece count must not grow,
        // since no callback may run once the stream is gone.
        f.io.run_for(100ms);
        EXPECT_EQ(pieces, pieces_at_end) << c.name;
        EXPECT_TRUE(f.server.wait_until([&] { return f.server.closed_count_unlocked() == 1; }))
            << c.name;
        if (reading) {
            // Reading events must have delivered at least one piece before it was abandoned.
            EXPECT_GT(pieces, 0u);
        }
    }
}

TEST(Stream, ConnectionBrokenMidStreamIsUnreachable) {
    // The connection is closed after one event, without the last chunk, so the body is cut off
    // mid-stream.
    Fixture f([](const RecordedRequest&) {
        return Reply::chunked_head(200)
            .then(Reply::chunk(content_event("a") + "\n"))
            .with_after(Reply::After::Close);
    });
    std::vector<std::string> pieces;
    auto r = f.stream(sample_request(), &pieces);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Unreachable);
    // The error names the server's base URL, url("").
    EXPECT_EQ(r.error().url(), f.server.url(""));
    // The piece delivered before the break stays delivered, even though the call fails.
    EXPECT_EQ(pieces, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace orvel
