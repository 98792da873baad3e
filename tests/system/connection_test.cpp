// Connection handling and the job queue through the real program: the fixture runtime as a
// process, raw frames over loopback sockets, and the fake llama-server as its engine.

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "system/engine_harness.hpp"

namespace orvel::engine_test {
namespace {

constexpr const char* k_ready =
    R"({"type":"ready","version":"orvel-ai/1.3.0","engine":"llama-de5122d879d00d2895c36be7e0cee94105aeeabd-x86_64-metal"})";
constexpr const char* k_unauthorized =
    R"({"type":"failed","error":{"BackendUnavailable":"Unauthorized or incompatible local runtime request."}})";
constexpr const char* k_parse = R"({"type":"failed","error":"Parse"})";
constexpr const char* k_queue_full =
    R"({"type":"failed","error":{"BackendUnavailable":"The local AI queue is full. Try again after the current tasks finish."}})";
constexpr const char* k_chat_model = "qwen3.5-4b-q4";
constexpr const char* k_slow_model = "qwen3.5-9b-q4";  // scripted never to become ready
constexpr const char* k_other_model = "qwen3.5-2b-q4";

std::string be32(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
}
std::string frame(const std::string& body) {
    return be32(static_cast<std::uint32_t>(body.size())) + body;
}

// A client that speaks raw bytes, so that malformed frames can be sent as they are.
class RawClient {
  public:
    // `receive_buffer`: a small kernel buffer, for a client that is to stall the server's writes.
    explicit RawClient(std::uint16_t port, int receive_buffer = 0) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) {
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect");
    }
    ~RawClient() { ::close(m_fd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;  // the server may already have closed; what it read counts
            done += static_cast<std::size_t>(n);
        }
    }
    void shutdown_send() { ::shutdown(m_fd, SHUT_WR); }

    // Everything the server sends until it closes the connection; nullopt when it is still
    // open after `limit`.
    std::optional<std::string> until_closed(std::chrono::milliseconds limit = 20s) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) return got;  // end of stream, or reset
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    // True when nothing arrives and the connection stays open for `wait`.
    bool quiet_for(std::chrono::milliseconds wait) {
        pollfd pfd{m_fd, POLLIN, 0};
        return ::poll(&pfd, 1, static_cast<int>(wait.count())) == 0;
    }
    // True once the server (listening on `server_port`) has closed its end of this connection,
    // seen in the kernel's table of TCP sockets without reading a byte: its socket has left the
    // established state (data it wrote may still wait to be delivered).
    bool closed_by_server(std::uint16_t server_port) const {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
        char server_end[8];
        char client_end[8];
        std::snprintf(server_end, sizeof server_end, ":%04X", unsigned{server_port});
        std::snprintf(client_end, sizeof client_end, ":%04X", unsigned{ntohs(local.sin_port)});
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);  // the header
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local_address, remote_address, state;
            fields >> slot >> local_address >> remote_address >> state;
            if (local_address.ends_with(server_end) && remote_address.ends_with(client_end)) {
                return state != "01";  // TCP_ESTABLISHED
            }
        }
        return true;  // gone altogether
    }

  private:
    int m_fd = -1;
};

std::string dump(const json& j) {
    return j.dump();
}

// One runtime for the cases that need no engine: nothing they send reaches the worker.
class ConnectionTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_dir = new test::TempDir();
        s_rt = new Runtime(s_dir->path());
    }
    static void TearDownTestSuite() {
        delete s_rt;
        delete s_dir;
    }
    static std::optional<std::string> exchange(const std::string& bytes) {
        RawClient c(s_rt->port());
        c.send(bytes);
        return c.until_closed();
    }
    static std::optional<std::string> ask_raw(const json& envelope) {
        return exchange(frame(dump(envelope)));
    }
    static Runtime& rt() { return *s_rt; }
    // A ping envelope whose action carries the extra key "x" with the given JSON text.
    static std::string ping_with(const std::string& extra) {
        return R"({"version":"orvel-ai/1.3.0","token":")" + rt().token() +
               R"(","action":{"type":"ping","x":)" + extra + "}}";
    }

    static inline test::TempDir* s_dir = nullptr;
    static inline Runtime* s_rt = nullptr;
};

TEST_F(ConnectionTest, PingInEveryFormGetsExactlyTheReadyReply) {
    const std::string token = rt().token();
    const std::vector<std::string> pings = {
        R"({"version":"orvel-ai/1.3.0","token":")" + token + R"(","action":{"type":"ping"}})",
        R"({"action":{"type":"ping"},"token":")" + token + R"(","version":"orvel-ai/1.3.0"})",
        R"(["orvel-ai/1.3.0",")" + token + R"(",["ping"]])",
        R"(["orvel-ai/1.3.0",")" + token + R"(",{"type":"ping"}])",
        R"({"version":"orvel-ai/1.3.0","token":")" + token +
            R"(","action":{"client":"x","extra":[1,2],"type":"ping","client":"y"}})",
        " \t\r\n" + std::string(R"(["orvel-ai/1.3.0",")") + token + R"(",["ping"]])" + "\n ",
    };
    for (const auto& body : pings) {
        EXPECT_EQ(exchange(frame(body)), frame(k_ready)) << body;
    }
    EXPECT_TRUE(rt().fake.starts().empty()) << "a ping starts no engine";
}

TEST_F(ConnectionTest, WrongVersionOrTokenGetsTheUnauthorizedReply) {
    std::string token = rt().token();
    std::string last_differs = token;
    last_differs.back() = last_differs.back() == 'a' ? 'b' : 'a';
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"orvel-ai/1.3.0 ", token},       {"orvel-ai/1.2.0", token},
        {"orvel-ai/1.3", token},          {"", token},
        {"orvel-ai/1.3.0", last_differs}, {"orvel-ai/1.3.0", token.substr(0, 63)},
        {"orvel-ai/1.3.0", token + "0"},  {"orvel-ai/1.3.0", ""},
    };
    for (const auto& [version, presented] : cases) {
        for (const json& action :
             {json{{"type", "ping"}}, json{{"type", "embed"},
                                           {"client", "c"},
                                           {"model", "qwen3-embedding-0.6b-q8"},
                                           {"inputs", {"x"}}}}) {
            EXPECT_EQ(ask_raw({{"version", version}, {"token", presented}, {"action", action}}),
                      frame(k_unauthorized))
                << version << " / " << presented;
        }
    }
}

TEST_F(ConnectionTest, MalformedFramesAreClosedWithoutAByte) {
    const std::string ping = dump(rt().envelope({{"type", "ping"}}));
    // The envelope object and the action object are the first two levels.
    auto nested_ping = [&](int arrays) {
        return ping_with(std::string(arrays, '[') + std::string(arrays, ']'));
    };
    ASSERT_EQ(exchange(frame(nested_ping(125))), frame(k_ready)) << "127 levels are fine";

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"length 0", be32(0) + ping},
        {"length 1,048,577", be32(1'048'577) + ping},
        {"length 0xFFFFFFFF", be32(0xFFFFFFFF) + ping},
        {"little-endian length", std::string{static_cast<char>(ping.size()), 0, 0, 0} + ping},
        {"trailing byte in the body", frame(ping + "x")},
        {"second value in the body", frame(ping + "{}")},
        {"byte-order mark", frame("\xEF\xBB\xBF" + ping)},
        {"128 levels", frame(nested_ping(126))},
        {"not an envelope", frame(R"({"version":"orvel-ai/1.3.0"})")},
        {"action as a bare string",
         frame(R"(["orvel-ai/1.3.0",")" + rt().token() + R"(","ping"])")},
        {"unknown action", frame(dump(rt().envelope({{"type", "Ping"}})))},
    };
    for (const auto& [name, bytes] : cases) {
        EXPECT_EQ(exchange(bytes), "") << name;
    }
    // Truncated frames: the client stops sending and closes its side.
    for (const std::string& part : {be32(100).substr(0, 2), be32(100) + ping.substr(0, 50)}) {
        RawClient c(rt().port());
        c.send(part);
        c.shutdown_send();
        EXPECT_EQ(c.until_closed(), "");
    }
}

TEST_F(ConnectionTest, FrameOfExactlyOneMebibyteIsRead) {
    const std::string empty = ping_with(R"("")");
    const std::string body = ping_with('"' + std::string(1'048'576 - empty.size(), 'p') + '"');
    ASSERT_EQ(body.size(), 1'048'576u);
    EXPECT_EQ(exchange(frame(body)), frame(k_ready));
}

TEST_F(ConnectionTest, InvalidRequestsGetParseAndUnknownModelsNothing) {
    auto generate = [&](json request, std::string client = "c", std::string model = k_chat_model) {
        return rt().envelope({{"type", "generate"},
                              {"client", client},
                              {"model", model},
                              {"request", std::move(request)},
                              {"schema", nullptr},
                              {"stream", false}});
    };
    auto embed = [&](json inputs, std::string client = "c", std::string model = k_embedding_id) {
        return rt().envelope(
            {{"type", "embed"}, {"client", client}, {"model", model}, {"inputs", inputs}});
    };
    // 98,305 bytes with two-byte characters: the system text and two turns.
    const std::string e_acute = "\xC3\xA9";
    std::string big_system;
    for (int i = 0; i < 20'000; ++i)
        big_system += e_acute;  // 40,000 bytes
    json too_long = {{"system", big_system},
                     {"turns",
                      {{{"role", "user"}, {"content", std::string(50'000, 'u')}},
                       {{"role", "assistant"}, {"content", std::string(8'305, 'a')}}}},
                     {"max_tokens", 10}};
    const std::vector<std::pair<std::string, json>> invalid = {
        {"embed naming a chat model", embed({"x"}, "c", k_chat_model)},
        {"generate naming the embedding model", generate(chat_request("x"), "c", k_embedding_id)},
        {"max_tokens 0", generate(chat_request("x", 0))},
        {"max_tokens 8193", generate(chat_request("x", 8193))},
        {"prompt of 98,305 bytes", generate(too_long)},
        {"empty client", generate(chat_request("x"), "")},
        {"client of 65 bytes", generate(chat_request("x"), std::string(65, 'c'))},
        {"client with an underscore", generate(chat_request("x"), "a_b")},
        {"client with a space", embed({"x"}, "a b")},
        {"client with a non-ASCII letter", embed({"x"}, "caf\xC3\xA9")},
        {"no inputs", embed(json::array())},
        {"17 inputs", embed(std::vector<std::string>(17, "x"))},
        {"blank input", embed({"x", " \t\n"})},
        {"input of 2,001 bytes", embed({std::string(2'001, 'x')})},
    };
    for (const auto& [name, envelope] : invalid) {
        EXPECT_EQ(ask_raw(envelope), frame(k_parse)) << name;
    }
    // The catalogue lookup comes first: an unknown id gets no reply even with a bad client.
    for (const json& envelope :
         {generate(chat_request("x"), "c", "qwen3.5-4b-Q4"), generate(chat_request("x"), "", "x"),
          embed({"x"}, "bad client", "qwen3-embedding-0.6b-q8 "), embed(json::array(), "c", "")}) {
        EXPECT_EQ(ask_raw(envelope), "") << envelope.dump();
    }
    EXPECT_TRUE(rt().fake.starts().empty()) << "no refused request reaches the engine";
}

// The boundaries that are accepted reach the engine and are answered.
TEST(ConnectionJobs, BoundaryRequestsAreAcceptedAndAnswered) {
    test::TempDir dir;
    Runtime rt(dir.path());
    std::string system(98'304 - 4, 's');
    const std::vector<json> accepted = {
        rt.generate(k_chat_model, chat_request("x", 1)),
        rt.generate(k_chat_model, chat_request("x", 8192)),
        rt.generate(k_chat_model, chat_request("four", 10, system)),
        rt.generate(k_chat_model, chat_request("x"), nullptr, false, std::string(64, 'Z')),
        rt.generate(k_chat_model, chat_request("x"), nullptr, false, "Az09-"),
    };
    for (const auto& envelope : accepted) {
        EXPECT_EQ(rt.ask_one(envelope), json({{"type", "complete"}, {"text", "Hello, world!"}}));
    }
}

TEST(ConnectionJobs, MissingModelFileReachesTheClientAsModelUnavailable) {
    test::TempDir dir;
    Runtime rt(dir.path());
    fs::remove(model_path(rt.root(), k_other_model));
    RawClient c(rt.port());
    c.send(frame(dump(rt.generate(k_other_model, chat_request("x")))));
    EXPECT_EQ(
        c.until_closed(),
        frame(
            R"({"type":"failed","error":{"ModelUnavailable":"qwen3.5-2b-q4: download or repair the model in Settings"}})"));
    EXPECT_TRUE(rt.fake.starts().empty());
}

// A job that keeps the worker busy: its engine never becomes ready, so it waits in the
// readiness check until its client leaves.
struct Blocker {
    explicit Blocker(Runtime& rt) : client(rt.port()) {
        rt.fake.script(k_slow_model, {{"never_ready", true}});
        const std::size_t before = rt.fake.starts().size();
        client.send(frame(
            dump(rt.generate(k_slow_model, chat_request("slow"), nullptr, false, "blocker"))));
        if (!eventually([&] { return rt.fake.starts().size() > before; }, 20s))
            throw std::runtime_error("the blocking job did not start its engine");
    }
    RawClient client;
};

TEST(ConnectionJobs, NinthWaitingJobAndThirdOfOneClientGetTheQueueFullReply) {
    test::TempDir dir;
    Runtime rt(dir.path());
    Blocker blocker(rt);

    auto submit = [&](const std::string& client) {
        auto c = std::make_unique<RawClient>(rt.port());
        c->send(frame(dump(rt.generate(k_chat_model, chat_request("q"), nullptr, false, client))));
        return c;
    };
    // Exactly one of a batch gets the queue-full reply at once; the others keep waiting.
    auto expect_one_refused = [](std::vector<std::unique_ptr<RawClient>>& batch) {
        int refused = -1;
        ASSERT_TRUE(eventually(
            [&] {
                for (std::size_t i = 0; i < batch.size(); ++i) {
                    if (!batch[i]->quiet_for(0ms)) refused = static_cast<int>(i);
                }
                return refused >= 0;
            },
            20s));
        EXPECT_EQ(batch[refused]->until_closed(), frame(k_queue_full));
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (static_cast<int>(i) != refused) {
                EXPECT_TRUE(batch[i]->quiet_for(300ms)) << i;
            }
        }
        batch.erase(batch.begin() + refused);
    };

    std::vector<std::unique_ptr<RawClient>> same_client;
    for (int i = 0; i < 3; ++i)
        same_client.push_back(submit("twice"));
    expect_one_refused(same_client);  // the running job does not count, the two waiting do

    std::vector<std::unique_ptr<RawClient>> others;
    for (int i = 0; i < 7; ++i)
        others.push_back(submit("client-" + std::to_string(i)));
    expect_one_refused(others);  // 8 jobs wait: the ninth is refused

    // The blocker leaves; the eight waiting jobs all run.
    blocker.client.shutdown_send();
    EXPECT_EQ(blocker.client.until_closed(), "");
    const std::string done = frame(R"({"type":"complete","text":"Hello, world!"})");
    for (auto& c : same_client)
        EXPECT_EQ(c->until_closed(), done);
    for (auto& c : others)
        EXPECT_EQ(c->until_closed(), done);
}

TEST(ConnectionJobs, ClientThatSendsAByteOrShutsDownLosesItsJob) {
    test::TempDir dir;
    Runtime rt(dir.path());
    for (const bool extra_byte : {true, false}) {
        SCOPED_TRACE(extra_byte ? "one more byte" : "sending side shut down");
        const std::size_t starts_before = rt.fake.starts().size();
        Blocker blocker(rt);
        // A waiting job that leaves the same way is dropped without running.
        RawClient waiting_leaver(rt.port());
        waiting_leaver.send(frame(dump(rt.generate(k_other_model, chat_request("w")))));
        RawClient next(rt.port());
        next.send(frame(dump(rt.generate(k_chat_model, chat_request("n"), nullptr, false, "n"))));
        ASSERT_TRUE(next.quiet_for(300ms));

        for (RawClient* leaver : {&waiting_leaver, &blocker.client}) {
            if (extra_byte) {
                leaver->send("x");
            } else {
                leaver->shutdown_send();
            }
            EXPECT_EQ(leaver->until_closed(), "");
        }
        EXPECT_EQ(next.until_closed(), frame(R"({"type":"complete","text":"Hello, world!"})"));
        // The abandoned job's engine was stopped; only the blocker's and next's engines
        // started, none for the job that left while waiting.
        auto starts = rt.fake.starts();
        ASSERT_EQ(starts.size(), starts_before + 2);
        const json& abandoned = starts[starts_before];
        EXPECT_EQ(FakeEngine::arg_after(abandoned, "--alias"), k_slow_model);
        EXPECT_TRUE(eventually([&] { return !alive(abandoned["pid"].get<pid_t>()); }, 10s));
        EXPECT_EQ(FakeEngine::arg_after(starts.back(), "--alias"), k_chat_model);
        rt.fake.clear(k_slow_model);
    }
}

// ---- waits for a limit: the program with short limits (1 s request, 1 s write, 5 s idle) ---

TEST(ConnectionShortLimits, RequestNotCompleteWithinTheRequestLimitIsClosedWithoutAByte) {
    test::TempDir dir;
    Runtime rt = Runtime::with_short_limits(dir.path());
    const std::string ping = frame(dump(rt.envelope({{"type", "ping"}})));
    RawClient c(rt.port());
    const auto start = std::chrono::steady_clock::now();
    c.send(ping.substr(0, ping.size() - 1));  // all but the last byte
    EXPECT_EQ(c.until_closed(10s), "");
    const auto took = std::chrono::steady_clock::now() - start;
    // The upper bound stays below the idle limit, whose end of the runtime would close the
    // connection as well.
    EXPECT_GE(took, 900ms);
    EXPECT_LE(took, 3s);
}

TEST(ConnectionShortLimits, ClientThatStopsReadingIsClosedAtTheWriteLimitAfterAWriteStalls) {
    test::TempDir dir;
    Runtime rt = Runtime::with_short_limits(dir.path());
    // One control character per piece: each becomes a delta reply of 35 bytes, so 131,000 of
    // them (within the 131,072-byte limit of a streamed answer) make 4.6 MB of replies (and the
    // complete reply 0.8 MB more), more than the socket buffers of a client that does not read.
    rt.fake.script(k_chat_model, {{"pieces", {"\x01"}}, {"repeat", 131'000}});
    RawClient c(rt.port(), 4'096);
    c.send(frame(dump(rt.generate(k_chat_model, chat_request("x"), nullptr, true))));
    // The client reads nothing while the replies are produced (a few seconds) and until the
    // runtime has ended the connection, 1 s after a write stalled (waited for at most 25 s).
    eventually([&] { return c.closed_by_server(rt.port()); }, 25s);
    ASSERT_TRUE(eventually([&] { return !rt.fake.starts().empty(); }, 1s));
    // 1 s after a write stalled the runtime ends the connection; what it had written is still
    // delivered, then the end, and the terminal reply never comes.
    auto got = c.until_closed(20s);
    ASSERT_TRUE(got.has_value()) << "the connection is still open";
    EXPECT_GT(got->size(), 100'000u);
    EXPECT_EQ(got->find(R"("type":"complete")"), std::string::npos);
}

}  // namespace
}  // namespace orvel::engine_test
