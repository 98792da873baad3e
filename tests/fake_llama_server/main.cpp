// fake-llama-server: a test stand-in for llama.cpp's llama-server. It takes the runtime's exact
// command line, listens on --host/--port, answers 503 "Loading model" until its model counts as
// loaded, lists --alias under GET /v1/models, and serves POST /v1/chat/completions (whole and
// streamed as server-sent events) and POST /v1/embeddings with Bearer authentication from
// LLAMA_API_KEY, in the shapes the real engine uses.
//
// The engine owner clears the environment, so the fake is steered by what still reaches it: the
// content of its model file and TMPDIR. The model file is a JSON object (the fixture files under
// tests/fixtures/models) whose keys are the script below; its "override" names a JSON file
// (usually "$TMPDIR/fake-llama/<alias>.json") whose keys replace the model file's. The override
// is read at start for the start-up keys and again for every request, so a test can change the
// answers of a running engine.
//
// Start-up keys:
//   exit_at_start   int   exit at once with this code (a model that cannot be loaded)
//   clear_parent_death_signal  bool  drop the parent-death signal the owner gave us, as the
//                         kernel does at the exec of a set-group-ID or file-capability engine
//   bind_delay_ms   int   wait before binding the port (connections are refused meanwhile)
//   load_ms         int   answer 503 "Loading model" for this long after the start
//   never_ready     bool  answer 503 "Loading model" for ever
//   die_after_ms    int   exit with exit_code (default 1) this long after the start
//   log_dir         text  where starts.jsonl and requests.jsonl are appended
//                         (default "$TMPDIR/fake-llama"; nothing is recorded without one)
// Request keys:
//   answer          text  whole answer (default "Hello, world!"); also the stream's pieces,
//                         cut after every space, when no "pieces" are given
//   pieces          [text] the streamed pieces, one event each
//   repeat          int   send the pieces this many times over
//   piece_delay_ms  int   pause before each streamed piece
//   finish_reason   text|null  finish reason of both forms (default "stop")
//   stream_error    text  end the stream with a data line carrying this error, without [DONE]
//   omit_done       bool  end the stream without "data: [DONE]"
//   chat_status     int   answer chat requests with this status and "error_body"
//   embed_status    int   answer embedding requests with this status and "error_body"
//   delay_ms        int   pause before a whole chat answer or an embeddings answer
//
// Records (one JSON object per line): starts.jsonl {"pid","ppid","argv","env"} once per start,
// requests.jsonl {"pid","peer_port","method","target","authorization","body"} once per
// request (peer_port tells the client's connections apart).

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "fake_llama_server/vectors.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);

struct Options {
    std::string model;
    std::string host = "127.0.0.1";
    std::string port = "8080";
    std::string alias;
    std::vector<std::string> argv;
};

// The flags of the runtime's command line; anything else is refused as the real engine does.
std::optional<Options> parse_args(int argc, char** argv) {
    static const std::set<std::string> with_value = {
        "--model",    "--host",         "--port",    "--alias",      "--ctx-size",
        "--parallel", "--n-gpu-layers", "--pooling", "--batch-size", "--ubatch-size",
    };
    static const std::set<std::string> switches = {
        "--no-webui",  "--no-agent",    "--no-ui-mcp-proxy", "--no-slots",
        "--no-warmup", "--log-disable", "--embedding",
    };
    Options o;
    for (int i = 0; i < argc; ++i)
        o.argv.emplace_back(argv[i]);
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (switches.contains(a)) continue;
        if (!with_value.contains(a) || i + 1 >= argc) return std::nullopt;
        std::string v = argv[++i];
        if (a == "--model") o.model = v;
        if (a == "--host") o.host = v;
        if (a == "--port") o.port = v;
        if (a == "--alias") o.alias = v;
    }
    if (o.model.empty()) return std::nullopt;
    return o;
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string expand(const std::string& text) {
    static const std::string var = "$TMPDIR";
    if (!text.starts_with(var)) return text;
    const char* tmp = std::getenv("TMPDIR");
    if (tmp == nullptr || *tmp == '\0') return {};
    return tmp + text.substr(var.size());
}

json parse_object(std::string_view text) {
    json j = json::parse(text, nullptr, false);
    return j.is_object() ? j : json();
}

// The model file's script with the override file's keys on top.
class Script {
  public:
    explicit Script(json base) : m_base(std::move(base)) {
        if (auto o = m_base.find("override"); o != m_base.end() && o->is_string())
            m_override = expand(o->get<std::string>());
    }
    json current() const {
        json merged = m_base;
        if (!m_override.empty()) {
            if (auto text = read_file(m_override)) {
                json extra = parse_object(*text);
                if (extra.is_object()) merged.update(extra);
            }
        }
        return merged;
    }

  private:
    json m_base;
    std::string m_override;
};

template <class T>
T get_or(const json& j, const char* key, T fallback) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return fallback;
    try {
        return it->get<T>();
    } catch (const json::exception&) {
        return fallback;
    }
}

std::string dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

void append_line(const std::string& path, const std::string& line) {
    if (path.empty()) return;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string data = line + "\n";
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

struct Server {
    Options options;
    Script script;
    std::string key;  // LLAMA_API_KEY; empty means no check
    std::string log_dir;
    Clock::time_point ready_at;
    bool never_ready = false;
    std::uint64_t next_id = 1;

    bool loading() const { return never_ready || Clock::now() < ready_at; }
    void record_request(const http::request<http::string_body>& req,
                        unsigned short peer_port) const {
        if (log_dir.empty()) return;
        json r = {{"pid", ::getpid()},
                  {"peer_port", peer_port},
                  {"method", std::string(req.method_string())},
                  {"target", std::string(req.target())},
                  {"authorization", std::string(req[http::field::authorization])},
                  {"body", req.body()}};
        append_line(log_dir + "/requests.jsonl", dump(r));
    }
};

const char* k_loading_body =
    R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})";
constexpr std::string_view k_stream_head =
    "HTTP/1.1 200 OK\r\nServer: llama.cpp\r\nContent-Type: text/event-stream\r\n"
    "Transfer-Encoding: chunked\r\n";
constexpr std::string_view k_keep_alive_end = "Keep-Alive: timeout=5, max=100\r\n\r\n";
constexpr std::string_view k_close_end = "Connection: close\r\n\r\n";
const char* k_bad_body =
    R"({"error":{"code":500,"message":"Failed to parse the request body","type":"server_error"}})";
const char* k_empty_input =
    R"({"error":{"code":500,"message":"\"input\" must not be empty","type":"server_error"}})";
const char* k_unauthorized_body =
    R"({"error":{"message":"Invalid API Key","type":"authentication_error","code":401}})";

http::response<http::string_body> make_response(http::status status, unsigned version,
                                                std::string body, bool keep_alive) {
    http::response<http::string_body> res{status, version};
    res.set(http::field::server, "llama.cpp");
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.keep_alive(keep_alive);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

asio::awaitable<void> pause(int ms) {
    if (ms <= 0) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(k_tuple);
}

json models_body(const std::string& alias) {
    return {{"object", "list"},
            {"data", json::array({{{"id", alias},
                                   {"aliases", json::array({alias})},
                                   {"object", "model"},
                                   {"created", 1765886400},
                                   {"owned_by", "llamacpp"},
                                   {"meta", {{"n_ctx_train", 40960}, {"n_embd", 1024}}}}})},
            {"models", json::array({{{"name", alias}, {"model", alias}, {"type", "model"}}})}};
}

std::vector<std::string> stream_pieces(const json& s) {
    std::vector<std::string> pieces;
    if (auto it = s.find("pieces"); it != s.end() && it->is_array()) {
        for (const auto& p : *it)
            if (p.is_string()) pieces.push_back(p.get<std::string>());
    } else {
        std::string answer = get_or<std::string>(s, "answer", "Hello, world!");
        std::string cur;
        for (char c : answer) {
            cur += c;
            if (c == ' ') pieces.push_back(std::exchange(cur, {}));
        }
        if (!cur.empty()) pieces.push_back(cur);
    }
    int repeat = get_or<int>(s, "repeat", 1);
    std::vector<std::string> all;
    for (int i = 0; i < repeat; ++i)
        all.insert(all.end(), pieces.begin(), pieces.end());
    return all;
}

json finish_reason(const json& s) {
    auto it = s.find("finish_reason");
    if (it == s.end()) return "stop";
    return *it;
}

json chunk(Server& server, const std::string& id, json delta, json finish) {
    return {
        {"choices",
         json::array(
             {{{"finish_reason", std::move(finish)}, {"index", 0}, {"delta", std::move(delta)}}})},
        {"created", 1765886400},
        {"id", id},
        {"model", server.options.alias},
        {"system_fingerprint", "b0000-fake"},
        {"object", "chat.completion.chunk"}};
}

std::string sse_chunk(const std::string& event) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", event.size());
    return size + event + "\r\n";
}

asio::awaitable<bool> write_text(tcp::socket& sock, std::string text) {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(text), k_tuple);
    co_return !ec;
}

// The events of one streamed answer after the role chunk, each already framed as a chunk of the
// chunked body; the last one also carries the body's end.
std::string stream_tail(Server& server, const std::string& id, const json& s) {
    std::string tail;
    if (auto err = s.find("stream_error"); err != s.end() && err->is_string()) {
        json e = {{"error", {{"code", 500}, {"message", *err}, {"type", "server_error"}}}};
        tail = sse_chunk("data: " + dump(e) + "\n\n");
    } else {
        json last = chunk(server, id, json::object(), finish_reason(s));
        last["timings"] = {{"predicted_n", 1}, {"predicted_ms", 1.0}};
        tail = sse_chunk("data: " + dump(last) + "\n\n");
        if (!get_or<bool>(s, "omit_done", false)) tail += sse_chunk("data: [DONE]\n\n");
    }
    return tail + "0\r\n\r\n";
}

std::string role_event(Server& server, const std::string& id) {
    json delta = {{"role", "assistant"}, {"content", nullptr}};
    return sse_chunk("data: " + dump(chunk(server, id, delta, nullptr)) + "\n\n");
}

std::string piece_event(Server& server, const std::string& id, const std::string& piece) {
    json delta = {{"content", piece}};
    return sse_chunk("data: " + dump(chunk(server, id, delta, nullptr)) + "\n\n");
}

// Writes one streamed answer; false when the client has gone.
asio::awaitable<bool> stream_chat(tcp::socket& sock, Server& server, const json& s,
                                  bool keep_alive) {
    std::string head(k_stream_head);
    head += keep_alive ? k_keep_alive_end : k_close_end;
    if (!co_await write_text(sock, std::move(head))) co_return false;
    const std::string id = "chatcmpl-fake" + std::to_string(server.next_id++);
    if (!co_await write_text(sock, role_event(server, id))) co_return false;
    const int delay = get_or<int>(s, "piece_delay_ms", 0);
    for (const auto& piece : stream_pieces(s)) {
        co_await pause(delay);
        if (!co_await write_text(sock, piece_event(server, id, piece))) co_return false;
    }
    co_return co_await write_text(sock, stream_tail(server, id, s));
}

std::string embeddings_body(const std::string& alias, const std::vector<std::string>& inputs) {
    std::string out = R"({"model":)" + dump(alias) +
                      R"(,"object":"list","usage":{"prompt_tokens":)" +
                      std::to_string(inputs.size()) + R"(,"total_tokens":)" +
                      std::to_string(inputs.size()) + R"(},"data":[)";
    char number[32];
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (i) out += ',';
        out += R"({"embedding":[)";
        auto v = fake_llama::embedding_for(inputs[i]);
        for (std::size_t k = 0; k < v.size(); ++k) {
            if (k) out += ',';
            std::snprintf(number, sizeof number, "%.9g", static_cast<double>(v[k]));
            out += number;
        }
        out += R"(],"index":)" + std::to_string(i) + R"(,"object":"embedding"})";
    }
    out += "]}";
    return out;
}

std::string whole_answer(Server& server, const json& s) {
    const std::string answer = get_or<std::string>(s, "answer", "Hello, world!");
    json message = {{"role", "assistant"}, {"content", answer}};
    json choice = {{"finish_reason", finish_reason(s)}, {"index", 0}, {"message", message}};
    json whole = {
        {"choices", json::array({choice})},
        {"created", 1765886400},
        {"model", server.options.alias},
        {"object", "chat.completion"},
        {"usage", {{"completion_tokens", 4}, {"prompt_tokens", 10}, {"total_tokens", 14}}},
        {"id", "chatcmpl-fake" + std::to_string(server.next_id++)},
        {"timings", {{"predicted_n", 4}, {"predicted_ms", 1.0}}}};
    return dump(whole);
}

std::vector<std::string> embedding_inputs(const json& body) {
    std::vector<std::string> inputs;
    if (auto in = body.find("input"); in != body.end()) {
        if (in->is_string()) inputs.push_back(in->get<std::string>());
        if (in->is_array())
            for (const auto& x : *in)
                if (x.is_string()) inputs.push_back(x.get<std::string>());
    }
    return inputs;
}

// Writes one whole response; true when the connection stays open.
asio::awaitable<bool> reply(tcp::socket& sock, unsigned version, http::status status,
                            std::string body, bool keep_alive) {
    auto res = make_response(status, version, std::move(body), keep_alive);
    auto [ec, n] = co_await http::async_write(sock, res, k_tuple);
    co_return !ec && keep_alive;
}

// What a request gets before its body is looked at: the status and body of a refusal or of a
// fixed answer, or nothing when the request goes on.
struct Early {
    http::status status;
    std::string body;
    bool keep_alive;
};

std::optional<Early> early_answer(Server& server, const http::request<http::string_body>& req) {
    const bool keep = req.keep_alive();
    const std::string target(req.target());
    if (server.loading()) return Early{http::status::service_unavailable, k_loading_body, keep};
    const bool get = req.method() == http::verb::get;
    const bool post = req.method() == http::verb::post;
    if (get && (target == "/v1/models" || target == "/models"))
        return Early{http::status::ok, dump(models_body(server.options.alias)), keep};
    if (get && target == "/health") return Early{http::status::ok, R"({"status":"ok"})", keep};
    const bool known = post && (target == "/v1/chat/completions" || target == "/chat/completions" ||
                                target == "/v1/embeddings" || target == "/embeddings");
    if (!known)
        return Early{
            http::status::not_found,
            R"({"error":{"code":404,"message":"File Not Found","type":"not_found_error"}})", keep};
    if (!server.key.empty() && req[http::field::authorization] != "Bearer " + server.key)
        return Early{http::status::unauthorized, k_unauthorized_body, false};
    return std::nullopt;
}

// Answers one request; false when the connection must end.
asio::awaitable<bool> handle(tcp::socket& sock, Server& server,
                             const http::request<http::string_body>& req) {
    boost::system::error_code peer_error;
    auto peer = sock.remote_endpoint(peer_error);
    server.record_request(req, peer_error ? 0 : peer.port());
    const bool keep = req.keep_alive();
    const unsigned version = req.version();
    if (auto early = early_answer(server, req))
        co_return co_await reply(sock, version, early->status, std::move(early->body),
                                 early->keep_alive);

    const bool chat = req.target().find("chat/completions") != std::string_view::npos;
    const json s = server.script.current();
    const json body = parse_object(req.body());
    if (!body.is_object())
        co_return co_await reply(sock, version, http::status::internal_server_error, k_bad_body,
                                 keep);

    if (int status = get_or<int>(s, chat ? "chat_status" : "embed_status", 0); status != 0)
        co_return co_await reply(sock, version, static_cast<http::status>(status),
                                 get_or<std::string>(s, "error_body", ""), keep);

    if (!chat) {
        std::vector<std::string> inputs = embedding_inputs(body);
        if (inputs.empty())
            co_return co_await reply(sock, version, http::status::internal_server_error,
                                     k_empty_input, keep);
        co_await pause(get_or<int>(s, "delay_ms", 0));
        co_return co_await reply(sock, version, http::status::ok,
                                 embeddings_body(server.options.alias, inputs), keep);
    }

    if (get_or<bool>(body, "stream", false)) {
        bool ok = co_await stream_chat(sock, server, s, keep);
        co_return ok&& keep;
    }
    co_await pause(get_or<int>(s, "delay_ms", 0));
    co_return co_await reply(sock, version, http::status::ok, whole_answer(server, s), keep);
}

asio::awaitable<void> serve_connection(tcp::socket sock, Server& server) {
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        auto [ec, n] = co_await http::async_read(sock, buffer, parser, k_tuple);
        if (ec) break;
        if (!co_await handle(sock, server, parser.get())) break;
    }
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Server& server) {
    for (;;) {
        auto [ec, sock] = co_await acceptor.async_accept(k_tuple);
        if (ec) continue;
        // The real engine writes each event at once; so does the fake.
        boost::system::error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(sock), server),
                       asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto started = Clock::now();
    ::signal(SIGPIPE, SIG_IGN);
    auto options = parse_args(argc, argv);
    if (!options) return 1;

    // Like the real engine: a missing, empty or unreadable model file ends the start.
    auto text = read_file(options->model);
    if (!text || text->empty()) return 1;
    json base = parse_object(*text);
    if (!base.is_object() || !base.contains("fake_llama_model")) return 1;

    Server server{*options, Script(base), {}, {}, {}, false, 1};
    if (const char* key = std::getenv("LLAMA_API_KEY")) server.key = key;
    const json s = server.script.current();

    server.log_dir = expand(get_or<std::string>(s, "log_dir", "$TMPDIR/fake-llama"));
    if (!server.log_dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(server.log_dir, ec);
        json env = json::array();
        for (char** e = environ; *e != nullptr; ++e)
            env.push_back(*e);
        json start = {
            {"pid", ::getpid()}, {"ppid", ::getppid()}, {"argv", options->argv}, {"env", env}};
        append_line(server.log_dir + "/starts.jsonl", dump(start));
    }

    if (get_or<bool>(s, "clear_parent_death_signal", false)) ::prctl(PR_SET_PDEATHSIG, 0);
    if (int code = get_or<int>(s, "exit_at_start", -1); code >= 0) return code;
    if (int ms = get_or<int>(s, "bind_delay_ms", 0); ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));

    asio::io_context io(1);
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    auto address = asio::ip::make_address(options->host, ec);
    if (ec) return 1;
    unsigned long port = std::strtoul(options->port.c_str(), nullptr, 10);
    tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return 1;

    server.never_ready = get_or<bool>(s, "never_ready", false);
    server.ready_at = started + std::chrono::milliseconds(get_or<int>(s, "load_ms", 0));

    asio::steady_timer death(io);
    if (int ms = get_or<int>(s, "die_after_ms", -1); ms >= 0) {
        const int code = get_or<int>(s, "exit_code", 1);
        death.expires_at(started + std::chrono::milliseconds(ms));
        death.async_wait([code](const boost::system::error_code& e) {
            if (!e) std::_Exit(code);
        });
    }

    asio::co_spawn(io, accept_loop(acceptor, server), asio::detached);
    io.run();
    return 0;
}
