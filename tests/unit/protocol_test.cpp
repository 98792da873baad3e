// The local protocol: the strict Envelope reader, the exact Reply writer, and the frame codec
// over real loopback sockets.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "local/frame.hpp"
#include "local/protocol.hpp"
#include "support/json.hpp"
#include "support/test_support.hpp"

namespace orvel::local {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// A request in object form with system "s", one user turn with content "q", and max_tokens 5; the
// generate tests splice it into actions and check those three values after reading.
const std::string k_request = R"({"system":"s","turns":[["user","q"]],"max_tokens":5})";

// Wraps an action's raw JSON text in an object-form envelope with a fixed version and the token
// "t", so that cases differ only in the action.
std::string envelope_with(const std::string& action) {
    return R"({"version":"orvel-ai/1.3.0","token":"t","action":)" + action + "}";
}

// ---- reading envelopes -----------------------------------------------------------------------

TEST(EnvelopeReader, ReadsAPingInEveryAllowedShape) {
    // Covers both key orders of the envelope, ping actions carrying extra keys (even a key
    // repeated three times with different value types, which a ping ignores), the one-element
    // array form of the action, and the three-element array form of the envelope.
    const std::string texts[] = {
        R"({"version":"orvel-ai/1.3.0","token":"abc","action":{"type":"ping"}})",
        R"({"action":{"type":"ping"},"token":"abc","version":"orvel-ai/1.3.0"})",
        envelope_with(R"({"client":"x","type":"ping"})"),
        envelope_with(R"({"type":"ping","client":"x","extra":[1,2]})"),
        envelope_with(R"({"type":"ping","x":1,"x":{"y":null},"x":[]})"),
        envelope_with(R"(["ping"])"),
        R"(["orvel-ai/1.3.0","abc",["ping"]])",
        R"(["orvel-ai/1.3.0","abc",{"type":"ping"}])",
    };
    for (const auto& text : texts) {
        auto e = read_envelope(text);
        ASSERT_TRUE(e.has_value()) << text;
        EXPECT_TRUE(std::holds_alternative<PingAction>(e->action)) << text;
        EXPECT_EQ(e->version, "orvel-ai/1.3.0");
    }
    // An empty token is accepted and kept as "", and a version other than "orvel-ai/1.3.0" still
    // reads, so the reader checks only that both are strings.
    auto e = read_envelope(R"(["v","",["ping"]])");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->version, "v");
    EXPECT_EQ(e->token, "");
}

// Every text must be refused with exactly the parse error. A repeated key inside a ping is
// ignored, but a repeated key among the envelope's keys, a repeated "type", or repeated known keys
// of embed or generate are refused, as are keys outside the fixed set, tags that differ in case or
// type, and array forms of the wrong length.
TEST(EnvelopeReader, RefusesMalformedEnvelopesAndActions) {
    const std::string texts[] = {
        // The envelope itself.
        R"({"version":"orvel-ai/1.3.0","token":"t","action":{"type":"ping"},"x":1})",
        R"({"version":"orvel-ai/1.3.0","token":"t","token":"t","action":{"type":"ping"}})",
        R"({"version":"orvel-ai/1.3.0","action":{"type":"ping"}})",
        R"({"version":null,"token":"t","action":{"type":"ping"}})",
        R"({"version":"orvel-ai/1.3.0","token":1,"action":{"type":"ping"}})",
        R"(["orvel-ai/1.3.0","t"])",
        R"(["orvel-ai/1.3.0","t",["ping"],1])",
        R"([])",
        R"("ping")",
        R"(null)",
        // The action's shape and tag.
        envelope_with(R"("ping")"),
        envelope_with("null"),
        envelope_with("{}"),
        envelope_with("[]"),
        envelope_with(R"({"type":"Ping"})"),
        envelope_with(R"({"type":0})"),
        envelope_with(R"({"type":null})"),
        envelope_with(R"({"type":"ping","type":"ping"})"),
        envelope_with(R"({"kind":"ping"})"),
        envelope_with(R"(["ping",1])"),
        envelope_with(R"(["Ping"])"),
        envelope_with(R"([0])"),
        // embed
        envelope_with(R"({"type":"embed","client":"c","model":"m","inputs":["a"],"x":1})"),
        envelope_with(R"({"type":"embed","client":"c","model":"m","inputs":["a",1]})"),
        envelope_with(R"({"type":"embed","client":"c","model":"m","inputs":"a"})"),
        envelope_with(R"({"type":"embed","client":"c","model":"m"})"),
        envelope_with(R"({"type":"embed","client":"c","client":"c","model":"m","inputs":[]})"),
        envelope_with(R"({"type":"embed","client":null,"model":"m","inputs":[]})"),
        envelope_with(R"({"type":"embed","client":"c","model":1,"inputs":[]})"),
        envelope_with(R"(["embed","c","m"])"),
        envelope_with(R"(["embed","c","m",["a"],1])"),
        // generate
        envelope_with(R"({"type":"generate","client":"c","model":"m","request":)" + k_request +
                      R"(,"stream":false,"temperature":0.2})"),
        envelope_with(R"({"type":"generate","client":"c","model":"m","request":)" + k_request +
                      "}"),
        envelope_with(R"({"type":"generate","client":"c","model":"m","request":)" + k_request +
                      R"(,"stream":1})"),
        envelope_with(R"({"type":"generate","client":"c","model":"m","request":)" + k_request +
                      R"(,"stream":"true"})"),
        envelope_with(R"({"type":"generate","client":"c","model":"m","request":)" + k_request +
                      R"(,"stream":null})"),
        envelope_with(R"({"type":"generate","client":"c","model":"m","request":)" + k_request +
                      R"(,"schema":null,"schema":null,"stream":false})"),
        envelope_with(R"({"type":"generate","client":"c","model":"m","stream":false})"),
        envelope_with(
            R"({"type":"generate","client":"c","model":"m","request":"r","stream":true})"),
        envelope_with(R"(["generate","c","m",)" + k_request + ",false]"),
        envelope_with(R"(["generate","c","m",)" + k_request + ",null,false,1]"),
        envelope_with(R"(["generate","c","m",)" + k_request + ",null,0]"),
        // Not one JSON text.
        "\xEF\xBB\xBF" + envelope_with(R"({"type":"ping"})"),
        envelope_with(R"({"type":"ping"})") + "x",
        envelope_with(R"({"type":"ping"})") + "{}",
        envelope_with(R"({"type":"ping"})") + "\f",
    };
    for (const auto& text : texts) {
        auto e = read_envelope(text);
        EXPECT_FALSE(e.has_value()) << text;
        // The guard keeps error() from being called on a value when the expectation above has
        // already failed.
        if (!e) {
            EXPECT_EQ(e.error(), AiError::parse()) << text;
        }
    }
}

// The object form in either key order and the four-element array form ["embed", client, model,
// inputs] must yield the same action.
TEST(EnvelopeReader, ReadsEmbedActions) {
    for (const std::string action : {
             R"({"type":"embed","client":"c","model":"m","inputs":["a","b"]})",
             R"({"inputs":["a","b"],"model":"m","type":"embed","client":"c"})",
             R"(["embed","c","m",["a","b"]])",
         }) {
        auto e = read_envelope(envelope_with(action));
        ASSERT_TRUE(e.has_value()) << action;
        const auto* embed = std::get_if<EmbedAction>(&e->action);
        ASSERT_NE(embed, nullptr);
        EXPECT_EQ(embed->client, "c");
        EXPECT_EQ(embed->model, "m");
        EXPECT_EQ(embed->inputs, (std::vector<std::string>{"a", "b"}));
    }
    // The reader leaves the judging of the inputs to the caller.
    auto e = read_envelope(envelope_with(R"(["embed","c","m",[]])"));
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(std::get<EmbedAction>(e->action).inputs.empty());
}

TEST(EnvelopeReader, ReadsGenerateActionsAndTheirSchema) {
    // Returns the generate action, or nullopt when the reader refuses; std::get throws if the
    // reader produced another action type, which fails the test.
    auto read = [](const std::string& action) -> std::optional<GenerateAction> {
        auto e = read_envelope(envelope_with(action));
        if (!e) return std::nullopt;
        return std::get<GenerateAction>(std::move(e->action));
    };
    const std::string head = R"({"type":"generate","client":"c","model":"m","request":)";
    // A missing schema key, an explicit null, and null in the array form's fifth slot all mean no
    // schema; the array form is ["generate", client, model, request, schema, stream].
    auto absent = read(head + k_request + R"(,"stream":true})");
    auto null = read(head + k_request + R"(,"schema":null,"stream":true})");
    auto array = read(R"(["generate","c","m",)" + k_request + ",null,true]");
    for (const auto* g : {&absent, &null, &array}) {
        ASSERT_TRUE(g->has_value());
        EXPECT_FALSE((*g)->schema.has_value());
        EXPECT_TRUE((*g)->stream);
        EXPECT_EQ((*g)->client, "c");
        EXPECT_EQ((*g)->model, "m");
        EXPECT_EQ((*g)->request.system, "s");
        EXPECT_EQ((*g)->request.max_tokens, 5u);
        ASSERT_EQ((*g)->request.turns.size(), 1u);
        EXPECT_EQ((*g)->request.turns[0].content, "q");
    }

    // An empty object schema is kept as the text "{}", which is distinct from having no schema.
    auto empty = read(head + k_request + R"(,"schema":{},"stream":false})");
    ASSERT_TRUE(empty.has_value());
    ASSERT_TRUE(empty->schema.has_value());
    EXPECT_EQ(*empty->schema, "{}");

    // Keys come back sorted at every level, so {"b":1,"a":{"d":2,"c":3}} becomes
    // {"a":{"c":3,"d":2},"b":1}.
    auto sorted =
        read(R"({"schema":{"b":1,"a":{"d":2,"c":3}},"stream":false,"type":"generate","client":"c",)"
             R"("model":"m","request":)" +
             k_request + "}");
    ASSERT_TRUE(sorted.has_value());
    ASSERT_TRUE(sorted->schema.has_value());
    EXPECT_EQ(*sorted->schema, R"({"a":{"c":3,"d":2},"b":1})");

    // Kept as it is sent to the engine: no white space, the last of repeated keys, strings and
    // numbers in the writer's forms.
    auto written = read(head + k_request +
                        R"(,"schema": { "b" : [ 1E2 , -0 , 0.5e1, "\u00e9\/\n" ], "a" : 1 ,)"
                        R"( "a" : { "t" : true } },"stream":false})");
    ASSERT_TRUE(written.has_value());
    ASSERT_TRUE(written->schema.has_value());
    EXPECT_EQ(*written->schema, "{\"a\":{\"t\":true},\"b\":[100.0,0,5.0,\"\xC3\xA9/\\n\"]}");

    // The request's own array form inside the action's array form.
    auto nested = read(R"(["generate","c","m",["",[],0],[1e2,-1,"x"],false])");
    // The request may itself use its array form, and the schema need not be an object; the array
    // [1e2,-1,"x"] is kept with 1e2 rewritten as 100.0.
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(*nested->schema, R"([100.0,-1,"x"])");
}

// ---- writing replies -------------------------------------------------------------------------

std::string written(const Reply& r) {
    // Gives a reply's text on its own by writing into a fresh string.
    std::string out;
    write_reply(out, r);
    return out;
}

TEST(ReplyWriter, WritesTheExactShapes) {
    EXPECT_EQ(written(ReadyReply{"orvel-ai/1.3.0", "llama-0123-x86_64-metal"}),
              R"({"type":"ready","version":"orvel-ai/1.3.0","engine":"llama-0123-x86_64-metal"})");
    EXPECT_EQ(written(DeltaReply{"say \"hi\"\tnow\n\x01 \xC3\xA9 \xF0\x9F\x98\x80 /\x7F"}),
              "{\"type\":\"delta\",\"text\":\"say \\\"hi\\\"\\tnow\\n\\u0001 \xC3\xA9 "
              "\xF0\x9F\x98\x80 /\x7F\"}");
    EXPECT_EQ(written(CompleteReply{"a\\b"}), R"({"type":"complete","text":"a\\b"})");
    EXPECT_EQ(written(EmbeddedReply{{{0.5F, 1.0e-7F, std::numeric_limits<float>::quiet_NaN()}}}),
              R"({"type":"embedded","vectors":[[0.5,1e-7,null]]})");
    EXPECT_EQ(written(EmbeddedReply{{{1.0F, -0.0F, INFINITY}, {}, {0.33333334F}}}),
              R"({"type":"embedded","vectors":[[1.0,-0.0,null],[],[0.33333334]]})");
    EXPECT_EQ(written(EmbeddedReply{}), R"({"type":"embedded","vectors":[]})");
    EXPECT_EQ(written(FailedReply{AiError::parse()}), R"({"type":"failed","error":"Parse"})");
    const auto unavailable = AiError::model_unavailable("m: \"x\"");
    // The error member is exactly what AiError::to_json produces, so the quotes inside the message
    // are escaped by that call.
    EXPECT_EQ(written(FailedReply{unavailable}),
              R"({"type":"failed","error":)" + unavailable.to_json() + "}");
}

TEST(ReplyWriter, AppendsToWhatIsThere) {
    // A string that is not empty shows that write_reply appends rather than replacing; an empty
    // delta still writes its text member as "".
    std::string out = "x";
    write_reply(out, DeltaReply{""});
    EXPECT_EQ(out, R"(x{"type":"delta","text":""})");
}

// ---- frames over loopback sockets ------------------------------------------------------------

std::pair<tcp::socket, tcp::socket> connected_pair(asio::io_context& io) {
    // Port 0 lets the operating system choose a free port. The blocking connect completes against
    // the listening socket's backlog before accept runs, so one thread can set up both ends.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket a(io);
    tcp::socket b(io);
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    // Turning off Nagle's algorithm on both ends lets the one-byte writes go out as separate
    // segments instead of being held back and merged.
    a.set_option(tcp::no_delay(true));
    b.set_option(tcp::no_delay(true));
    return {std::move(a), std::move(b)};
}

// A stream that hands each read or write at most `limit` bytes of the caller's buffer.
struct Trickle {
    tcp::socket& socket;
    // Caps the bytes of each operation: the maximum size_t passes the whole buffer, and 0 makes
    // every write report zero bytes written.
    std::size_t limit;

    template <class Token>
    auto async_read_some(asio::mutable_buffer b, Token&& token) {
        // asio::buffer(b, limit) keeps the smaller of the buffer size and limit, so read_frame
        // receives short reads and must loop until it has what it needs.
        return socket.async_read_some(asio::buffer(b, limit), std::forward<Token>(token));
    }
    template <class Token>
    auto async_write_some(asio::const_buffer b, Token&& token) {
        return socket.async_write_some(asio::buffer(b, limit), std::forward<Token>(token));
    }
};

// Collects everything until any error, end of stream included, and returns the bytes without
// saying which error ended the loop.
asio::awaitable<std::string> read_to_end(tcp::socket& s) {
    std::string all;
    char buf[65536];
    for (;;) {
        auto [ec, n] =
            co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        // The append comes before the error check, so any bytes reported along with an error are
        // kept.
        all.append(buf, n);
        if (ec) co_return all;
    }
}

struct FrameRead {
    // Starts as a parse failure and is overwritten by whatever read_frame returns.
    Result<Envelope> envelope = fail(AiError::parse());
    std::string rest;  // what the peer sent after what read_frame consumed
};

// Whole sends everything in one write. OneBytePerSegment writes one byte and then waits 500
// microseconds, so bytes tend to arrive apart. OneBytePerRead sends in one write, but the reader's
// stream yields at most one byte per read.
enum class Pace { Whole, OneBytePerSegment, OneBytePerRead };

// The peer writes `bytes` and closes its sending side; read_frame reads from the other end.
FrameRead read_over_socket(const std::string& bytes, Pace pace = Pace::Whole) {
    // Both ends share one io_context, so the sender and read_frame interleave on a single thread.
    asio::io_context io;
    auto [peer, socket] = connected_pair(io);
    auto send = [&]() -> asio::awaitable<void> {
        if (pace == Pace::OneBytePerSegment) {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (char c : bytes) {
                co_await asio::async_write(peer, asio::buffer(&c, 1), asio::use_awaitable);
                timer.expires_after(std::chrono::microseconds(500));
                co_await timer.async_wait(asio::use_awaitable);
            }
        } else {
            co_await asio::async_write(peer, asio::buffer(bytes), asio::use_awaitable);
        }
        // Shutting down the send side gives read_frame end of stream when the bytes run short, and
        // lets read_to_end finish.
        peer.shutdown(tcp::socket::shutdown_send);
    };
    auto receive = [&]() -> asio::awaitable<FrameRead> {
        FrameRead out;
        if (pace == Pace::OneBytePerRead) {
            Trickle trickle{socket, 1};
            out.envelope = co_await read_frame(trickle);
        } else {
            out.envelope = co_await read_frame(socket);
        }
        // After the end of the stream Asio 1.81 would wait forever on another read.
        const bool at_end = !out.envelope && out.envelope.error().kind() == ErrorKind::Io;
        // An Io error means read_frame has already seen end of stream, so rest stays empty. Any
        // other result, including a parse refusal, leaves bytes that can still be drained.
        if (!at_end) out.rest = co_await read_to_end(socket);
        co_return out;
    };
    // The && operator runs both coroutines at once and waits for both; because send yields void,
    // the combined result is the receive value alone.
    auto both = [&]() -> asio::awaitable<FrameRead> { co_return co_await (send() && receive()); };
    return test::run_async(io, both(), std::chrono::seconds(20));
}

// Big-endian, most significant byte first; 1,048,576 = 0x00100000 gives the bytes 00 10 00 00, as
// checked in the write test.
std::string be32(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
}
// The prefix counts the body's bytes, not its characters.
std::string framed(const std::string& body) {
    return be32(static_cast<std::uint32_t>(body.size())) + body;
}

const std::string k_ping = envelope_with(R"({"type":"ping"})");

// A ping envelope whose token pads it to exactly `size` bytes.
std::string ping_of_size(std::size_t size) {
    const std::string head = R"({"version":"orvel-ai/1.3.0","token":")";
    const std::string tail = R"(","action":{"type":"ping"}})";
    // size must be at least head plus tail, or the subtraction wraps around.
    return head + std::string(size - head.size() - tail.size(), 'k') + tail;
}

TEST(ReadFrame, ReadsOneFrameAndLeavesWhatFollows) {
    // read_frame must stop at the end of the body and leave "NEXT" unread.
    auto r = read_over_socket(framed(k_ping) + "NEXT");
    ASSERT_TRUE(r.envelope.has_value());
    EXPECT_TRUE(std::holds_alternative<PingAction>(r.envelope->action));
    EXPECT_EQ(r.rest, "NEXT");
}

TEST(ReadFrame, ReadsFramesThatArriveInPieces) {
    // The JSON escape decodes to the two bytes C3 A9. In both paces even the four-byte prefix
    // arrives in pieces.
    const std::string frame = framed(envelope_with(R"(["embed","c","m",["\u00e9"]])"));
    for (Pace pace : {Pace::OneBytePerSegment, Pace::OneBytePerRead}) {
        auto r = read_over_socket(frame + "!", pace);
        ASSERT_TRUE(r.envelope.has_value());
        EXPECT_EQ(std::get<EmbedAction>(r.envelope->action).inputs.at(0), "\xC3\xA9");
        EXPECT_EQ(r.rest, "!");
    }
}

TEST(ReadFrame, AcceptsABodyOfExactlyTheLimit) {
    const std::string body = ping_of_size(k_max_frame);
    // This checks that k_max_frame is 1,048,576 bytes, so the body sits exactly at the limit.
    ASSERT_EQ(body.size(), 1'048'576u);
    auto r = read_over_socket(framed(body) + "z");
    ASSERT_TRUE(r.envelope.has_value());
    // The token is the body minus the fixed head and tail text, so it is just over 1,048,000
    // bytes, all of them 'k'.
    EXPECT_GT(r.envelope->token.size(), 1'048'000u);
    EXPECT_EQ(r.envelope->token.find_first_not_of('k'), std::string::npos);
    EXPECT_EQ(r.rest, "z");
}

TEST(ReadFrame, RefusesLengthsOutsideTheLimitWithoutReadingTheBody) {
    const std::string after = k_ping;  // whatever follows the prefix stays unread
    // The cases are 0 (an empty body is refused as well), 0x00100001 (one byte over the limit),
    // 0xFFFFFFFF, and 0x2A000000, which is 42 in little-endian but huge when read big-endian. The
    // refusal comes straight after the prefix, so rest holds the whole ping.
    for (const std::string& prefix : {
             std::string("\x00\x00\x00\x00", 4), std::string("\x00\x10\x00\x01", 4),
             std::string("\xFF\xFF\xFF\xFF", 4),
             std::string("\x2A\x00\x00\x00", 4),  // 42 written little-endian
         }) {
        auto r = read_over_socket(prefix + after);
        ASSERT_FALSE(r.envelope.has_value());
        EXPECT_EQ(r.envelope.error(), AiError::parse());
        EXPECT_EQ(r.rest, after);
    }
}

TEST(ReadFrame, EndOfStreamBeforeTheFrameIsCompleteIsIo) {
    const std::string frame = framed(k_ping);
    // The cases are nothing at all, half the prefix, the prefix alone, and everything except the
    // last body byte; each must give Io rather than parse.
    for (const std::string& sent : {std::string(), frame.substr(0, 2), frame.substr(0, 4),
                                    frame.substr(0, frame.size() - 1)}) {
        auto r = read_over_socket(sent);
        ASSERT_FALSE(r.envelope.has_value()) << sent.size();
        EXPECT_EQ(r.envelope.error().kind(), ErrorKind::Io) << sent.size();
    }
}

TEST(ReadFrame, JudgesTheWholeBody) {
    struct Case {
        std::string body;
        bool accepted;
    };
    std::string deep_schema;  // envelope (1) + action (2) + 125 arrays = 127 levels
    // 125 opening brackets followed by 125 closing ones.
    deep_schema = std::string(125, '[') + std::string(125, ']');
    const std::string generate = R"({"type":"generate","client":"c","model":"m","request":)" +
                                 k_request + R"(,"stream":false,"schema":)";
    // JSON white space around the envelope is allowed, but a trailing NUL, trailing text, a second
    // envelope or a leading BOM is refused. By the nesting count above, 127 levels pass and one
    // more array (128 levels) is refused.
    const Case cases[] = {
        {k_ping + " \t\r\n", true},
        {"\n " + k_ping, true},
        {k_ping + "x", false},
        {k_ping + k_ping, false},
        {k_ping + std::string("\0", 1), false},
        {"\xEF\xBB\xBF" + k_ping, false},
        {envelope_with(generate + deep_schema + "}"), true},
        {envelope_with(generate + "[" + deep_schema + "]}"), false},
        // Nesting counts in a ping's ignored keys too.
        {envelope_with(R"({"type":"ping","x":)" + deep_schema + "}"), true},
        {envelope_with(R"({"type":"ping","x":[)" + deep_schema + "]}"), false},
    };
    for (const auto& c : cases) {
        auto r = read_over_socket(framed(c.body) + "after");
        EXPECT_EQ(r.envelope.has_value(), c.accepted) << c.body.substr(0, 80);
        if (!c.accepted && !r.envelope) {
            EXPECT_EQ(r.envelope.error(), AiError::parse());
        }
        // Because the length was valid, even a refused body is consumed in full, and the bytes
        // after it stay unread.
        EXPECT_EQ(r.rest, "after");
    }
}

struct FrameWritten {
    Result<void> result;
    std::string bytes;  // everything the peer received
};

// By default per_write is the maximum size_t, so each write offers the whole remaining buffer.
FrameWritten write_over_socket(const Reply& reply,
                               std::size_t per_write = std::numeric_limits<std::size_t>::max()) {
    asio::io_context io;
    auto [socket, peer] = connected_pair(io);
    auto send = [&]() -> asio::awaitable<Result<void>> {
        Trickle trickle{socket, per_write};
        auto r = co_await write_frame(trickle, reply);
        // The shutdown runs whatever write_frame returned, so the peer's read_to_end always sees
        // end of stream.
        socket.shutdown(tcp::socket::shutdown_send);
        co_return r;
    };
    auto both = [&]() -> asio::awaitable<FrameWritten> {
        auto [r, bytes] = co_await (send() && read_to_end(peer));
        co_return FrameWritten{std::move(r), std::move(bytes)};
    };
    return test::run_async(io, both(), std::chrono::seconds(20));
}

TEST(WriteFrame, WritesTheLengthThenTheBody) {
    const std::string text = "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80";  // 4 characters, 10 bytes
    std::string body;
    // write_reply gives the reference body, and the frame must be exactly its prefix followed by
    // it.
    write_reply(body, DeltaReply{text});
    auto w = write_over_socket(DeltaReply{text});
    ASSERT_TRUE(w.result.has_value());
    EXPECT_EQ(w.bytes, framed(body));
    // The prefix counts bytes: the 10 text bytes plus the reply's fixed text.
    EXPECT_EQ(w.bytes.substr(0, 4), be32(static_cast<std::uint32_t>(body.size())));
}

TEST(WriteFrame, AWriterThatTakesAFewBytesAtATimeGetsTheWholeFrame) {
    const Reply reply = EmbeddedReply{{{0.25F, 2.0F}, {-1.5F}}};
    std::string body;
    write_reply(body, reply);
    // 1, 3 and 5 bytes per write split even the four-byte prefix across writes.
    for (std::size_t per_write : {1u, 3u, 5u}) {
        auto w = write_over_socket(reply, per_write);
        ASSERT_TRUE(w.result.has_value());
        EXPECT_EQ(w.bytes, framed(body)) << per_write;
    }
}

TEST(WriteFrame, AWriterThatTakesNothingIsIo) {
    // Every write reports zero bytes, and write_frame must end with Io rather than loop; nothing
    // reaches the peer.
    auto w = write_over_socket(DeltaReply{"x"}, 0);
    ASSERT_FALSE(w.result.has_value());
    EXPECT_EQ(w.result.error().kind(), ErrorKind::Io);
    EXPECT_EQ(w.bytes, "");
}

TEST(WriteFrame, WritesABodyOfExactlyTheLimitAndRefusesOneByteMore) {
    // The fixed text of a delta with empty text. Since 'a' needs no escaping, a text of
    // k_max_frame minus this length gives a body of exactly k_max_frame bytes.
    const std::size_t overhead = std::string(R"({"type":"delta","text":""})").size();
    const std::string text(k_max_frame - overhead, 'a');
    auto w = write_over_socket(DeltaReply{text});
    ASSERT_TRUE(w.result.has_value());
    ASSERT_EQ(w.bytes.size(), 4 + k_max_frame);
    EXPECT_EQ(w.bytes.substr(0, 4), std::string("\x00\x10\x00\x00", 4));

    // One byte over the limit is refused with the parse error before any byte, prefix included, is
    // sent.
    auto over = write_over_socket(DeltaReply{text + "a"});
    ASSERT_FALSE(over.result.has_value());
    EXPECT_EQ(over.result.error(), AiError::parse());
    EXPECT_EQ(over.bytes, "");
}

TEST(WriteFrame, AClosedPeerIsIo) {
    asio::io_context io;
    auto [socket, peer] = connected_pair(io);
    peer.close();
    auto write_until_failure = [&]() -> asio::awaitable<Result<void>> {
        // The first writes may still be accepted by the kernel; a reset follows.
        const Reply reply = DeltaReply{std::string(65536, 'x')};
        // Up to 100 frames of 65,536 text bytes each; if every write succeeds, the success
        // returned below fails the assertion.
        for (int i = 0; i < 100; ++i) {
            auto r = co_await write_frame(socket, reply);
            if (!r) co_return r;
        }
        co_return Result<void>{};
    };
    auto r = test::run_async(io, write_until_failure(), std::chrono::seconds(10));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace orvel::local
