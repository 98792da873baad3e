#pragma once
// A small scripted HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients.
//
// It listens on a port chosen by the system and runs on a thread of its own (its own
// io_context), so it answers whatever the test's own loop is doing. For every request it
// records the method, target, header fields (as sent, in order), body and the index of the
// connection the request came on, then asks the test's handler for a Reply: raw bytes written
// as they are, optionally in several writes with pauses between them, after which the
// connection stays open for the next request (keep-alive), is closed, or is held open without
// reading further requests (until the client goes or the server is destroyed).
//
// Usage:
//   ScriptedHttpServer server([](const RecordedRequest& r) {
//       return Reply::http(200, R"({"ok":true})", {{"Content-Type", "application/json"}});
//   });
//   client.send(... server.url("/v1/models") ...);
//   EXPECT_EQ(server.requests().at(0).target, "/v1/models");
//
//   // Server-sent events in pieces, 20 ms apart, then the end of a chunked body:
//   Reply::chunked_head(200, {{"Content-Type", "text/event-stream"}})
//       .then(Reply::chunk("data: {\"a\":1}\n\n"))
//       .then(Reply::chunk("data: [DONE]\n\n"), std::chrono::milliseconds(20))
//       .then(Reply::last_chunk());
//
// Request bodies are read by Content-Length or chunked transfer coding. All accessors are
// thread-safe; wait_until() blocks the calling thread until a predicate over the server's state
// holds or a limit passes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orvel::test {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::string body;
    std::size_t connection = 0;  // accept order of the connection, from 0

    // The value of the first field with this name (ASCII case-insensitive), or nothing.
    std::optional<std::string> header(std::string_view name) const;
    // How many fields carry this name (ASCII case-insensitive).
    std::size_t header_count(std::string_view name) const;
};

struct Reply {
    enum class After : std::uint8_t {
        KeepAlive,  // read the next request on the same connection
        Close,      // close the connection after the last write
        Hold,       // keep the connection open, read nothing more, answer nothing more
    };
    struct Write {
        std::chrono::milliseconds delay{0};  // pause before this write
        std::string bytes;
    };

    std::vector<Write> writes;
    After after = After::KeepAlive;

    // Exactly these bytes in one write.
    static Reply raw(std::string bytes, After after = After::KeepAlive);
    // A complete response framed by Content-Length (the reason phrase is "Scripted").
    static Reply http(int status, std::string_view body,
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      After after = After::KeepAlive);
    // Only the head of a response with "Transfer-Encoding: chunked"; add chunks with then().
    static Reply chunked_head(int status,
                              std::vector<std::pair<std::string, std::string>> headers = {});
    // The bytes of one chunk of a chunked body, and of the final empty chunk.
    static std::string chunk(std::string_view data);
    static std::string last_chunk();
    // No answer at all: the request is read and the connection held open.
    static Reply none() { return Reply{{}, After::Hold}; }

    // Appends one more write after `delay`.
    Reply then(std::string bytes, std::chrono::milliseconds delay = {}) &&;
    Reply& then(std::string bytes, std::chrono::milliseconds delay = {}) &;
    Reply with_after(After a) && {
        after = a;
        return std::move(*this);
    }
};

using ReplyHandler = std::function<Reply(const RecordedRequest&)>;

class ScriptedHttpServer {
  public:
    // The handler runs on the server's thread, once per request.
    explicit ScriptedHttpServer(ReplyHandler handler);
    // Answers every request with the same reply.
    explicit ScriptedHttpServer(Reply reply);
    // Stops the server and closes every connection (joins its thread).
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by path.
    std::string url(std::string_view path = "/") const;

    std::vector<RecordedRequest> requests() const;
    std::size_t connections_accepted() const;
    // Connections whose client closed them (the server saw end of stream or a reset).
    std::size_t connections_closed_by_client() const;
    // Bytes received that were not part of a complete request (e.g. a request cut short).
    std::size_t stray_bytes() const;

    // Blocks until pred() (evaluated under the server's lock) holds or limit passes; returns
    // whether it held. pred may call nothing of this object.
    bool wait_until(const std::function<bool()>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    // Convenience predicates for wait_until: read the counters without locking again.
    std::size_t request_count_unlocked() const { return m_requests.size(); }
    std::size_t closed_count_unlocked() const { return m_closed; }

  private:
    struct Runner;
    friend struct Runner;

    void record_request(RecordedRequest request);
    void record_accept();
    void record_close();
    void record_stray(std::size_t n);

    ReplyHandler m_handler;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<RecordedRequest> m_requests;
    std::size_t m_accepted = 0;
    std::size_t m_closed = 0;
    std::size_t m_stray = 0;
    std::uint16_t m_port = 0;
    std::unique_ptr<Runner> m_runner;  // owns the io_context, the listener and the thread
};

}  // namespace orvel::test
