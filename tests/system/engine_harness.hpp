#pragma once
// The fixture program as a process, its framed protocol over a plain blocking socket, the fake
// engine's records, and process checks through /proc. Used by the engine's end-to-end tests and
// benchmarks; deliberately free of Asio so these build quickly.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/proc_status.hpp"
#include "support/test_support.hpp"

namespace orvel::engine_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Put into the version field of every envelope; the tests also expect it back in the ping reply.
inline constexpr const char* k_version = "orvel-ai/1.3.0";
inline constexpr const char* k_embedding_id = "qwen3-embedding-0.6b-q8";
inline constexpr const char* k_generic_failure =
    "Local generation failed. No data was sent to a cloud provider.";
inline constexpr const char* k_busy =
    "The local AI queue is full. Try again after the current tasks finish.";
inline constexpr const char* k_engine_exit =
    "The local inference engine stopped while loading the model.";

// The file's bytes, or what could be read of them: reading /proc/<pid>/ of a process that ends
// meanwhile fails (ESRCH), which a stream insertion reports as a state, where a stream buffer
// iterator would throw.
inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    // Moving the string out of the rvalue stream spares a copy of the whole file; a file that
    // cannot be opened yields an empty string.
    return std::move(out).str();
}

inline void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The temporary sits beside the target, so the rename stays on one file system and replaces
    // the target in one step.
    const fs::path tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    fs::rename(tmp, path);  // the fake reads it at any moment: never let it see half a file
}

// Polls `done` every 10 ms until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The condition is tested before the deadline, so it gets at least one look even with a
        // zero limit.
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
}

using test::alive;
using test::process_state;

// A signal mask of /proc/<pid>/status ("SigIgn", "SigBlk", ...) as a number; nothing when the
// process is gone.
inline std::optional<unsigned long long> signal_mask(pid_t pid, const std::string& name) {
    const auto value = test::status_field(pid, name);
    if (!value) return std::nullopt;
    // The fields are hexadecimal masks in which bit n-1 stands for signal n, as the tests check
    // with 1ULL << (SIGCHLD - 1).
    return std::stoull(*value, nullptr, 16);
}

inline std::vector<std::string> proc_strings(pid_t pid, const char* file) {
    std::string data = read_text("/proc/" + std::to_string(pid) + "/" + file);
    std::vector<std::string> out;
    std::string cur;
    // Each string in cmdline and environ ends in a NUL, so every one is pushed; text after the
    // last NUL is dropped, and a process that is gone gives an empty list.
    for (char c : data) {
        if (c == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

// ---- catalogue and data root -------------------------------------------------------------

struct FixtureModel {
    std::string id;
    std::string file;
    std::string sha256;
};

inline std::vector<FixtureModel> fixture_catalog() {
    std::ifstream in(fs::path(ORVEL_SOURCE_DIR) / "tests/fixtures/catalog.tsv");
    std::vector<FixtureModel> out;
    std::string line;
    // A missing catalogue gives an empty list. Blank and # lines are skipped, and so is any row
    // without exactly eight tab-separated columns; column 0 is the id, 4 the file name, 5 the
    // sha256.
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cols;
        std::stringstream ss(line);
        std::string col;
        while (std::getline(ss, col, '\t'))
            cols.push_back(col);
        if (cols.size() == 8) out.push_back({cols[0], cols[4], cols[5]});
    }
    return out;
}

inline FixtureModel fixture_model(const std::string& id) {
    for (auto& m : fixture_catalog())
        if (m.id == id) return m;
    // The catalogue is read again on every call; an id not in it is an error rather than an empty
    // model.
    throw std::runtime_error("no fixture model " + id);
}

// <root>/models/<sha256>/<file> for every fixture model.
inline void install_models(const fs::path& root) {
    for (const auto& m : fixture_catalog()) {
        fs::path dir = root / "models" / m.sha256;
        fs::create_directories(dir);
        // Files are keyed by their sha256 directory, the same layout model_path builds; copies
        // already in the root are overwritten.
        fs::copy_file(fs::path(ORVEL_SOURCE_DIR) / "tests/fixtures/models" / m.file, dir / m.file,
                      fs::copy_options::overwrite_existing);
    }
}

inline fs::path model_path(const fs::path& root, const std::string& id) {
    auto m = fixture_model(id);
    return root / "models" / m.sha256 / m.file;
}

// ---- the fake engine's script and records --------------------------------------------------

struct FakeEngine {
    fs::path tmpdir;  // the TMPDIR the runtime passes on

    // The fake's working directory: it holds the per-model scripts this struct writes and the
    // records it reads back.
    fs::path dir() const { return tmpdir / "fake-llama"; }
    // One script per model id, written whole over any earlier one; the keys are whatever the fake
    // understands, such as answer, pieces or never_ready in the tests.
    void script(const std::string& model, const json& keys) const {
        write_text(dir() / (model + ".json"), keys.dump());
    }
    void clear(const std::string& model) const {
        std::error_code ec;
        // The error code makes clearing a model that has no script a no-op instead of a throw.
        fs::remove(dir() / (model + ".json"), ec);
    }
    // One JSON document per line; a line that does not parse is skipped rather than thrown, and a
    // missing file gives no records.
    static std::vector<json> lines(const fs::path& path) {
        std::ifstream in(path);
        std::vector<json> out;
        std::string line;
        while (std::getline(in, line)) {
            json j = json::parse(line, nullptr, false);
            if (!j.is_discarded()) out.push_back(std::move(j));
        }
        return out;
    }
    // One record per engine start; the tests read its pid, ppid (the owner), argv and env.
    std::vector<json> starts() const { return lines(dir() / "starts.jsonl"); }
    std::vector<json> requests() const { return lines(dir() / "requests.jsonl"); }
    std::vector<json> requests_to(const std::string& target) const {
        std::vector<json> out;
        for (auto& r : requests())
            if (r["target"] == target) out.push_back(r);
        return out;
    }
    // The body of the last request to a target, parsed.
    json last_body(const std::string& target) const {
        auto all = requests_to(target);
        // A null value when nothing was sent to the target; a body that is not JSON comes back as
        // a discarded value.
        if (all.empty()) return json();
        return json::parse(all.back()["body"].get<std::string>(), nullptr, false);
    }
    static std::string arg_after(const json& start, const std::string& flag) {
        const auto& argv = start["argv"];
        // The bound i + 1 < size keeps a flag in last place from matching. For example, [...,
        // "--port", "41000"] gives "41000", and an absent flag gives "".
        for (std::size_t i = 0; i + 1 < argv.size(); ++i)
            if (argv[i] == flag) return argv[i + 1];
        return {};
    }
    static std::string env_value(const json& start, const std::string& name) {
        for (const auto& e : start["env"]) {
            std::string s = e;
            // Matching on NAME= keeps LLAMA_API_KEY from matching a longer name that starts the
            // same way; an empty value and an absent name both give "".
            if (s.starts_with(name + "=")) return s.substr(name.size() + 1);
        }
        return {};
    }
};

// ---- protocol client -----------------------------------------------------------------------

inline json chat_request(const std::string& user, std::uint32_t max_tokens = 64,
                         const std::string& system = "Be brief.") {
    // A single user turn; max_tokens defaults to 64, and the tests read it back as the body's
    // max_tokens.
    return {{"system", system},
            {"turns", json::array({{{"role", "user"}, {"content", user}}})},
            {"max_tokens", max_tokens}};
}

class Connection {
  public:
    explicit Connection(std::uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) throw std::runtime_error("socket");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(m_fd);
            throw std::runtime_error("connect");
        }
        // Frames are small and the test waits for each reply, so Nagle's delay is turned off to
        // send them at once.
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Idempotent: the descriptor is set to -1, so the destructor after an explicit close closes
    // nothing twice.
    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    void send(const json& envelope) {
        std::string body = envelope.dump();
        std::string frame(4, '\0');
        // A 4-byte big-endian length comes before the body; a body of 300 bytes gets the head 00
        // 00 01 2C.
        auto n = static_cast<std::uint32_t>(body.size());
        frame[0] = static_cast<char>(n >> 24);
        frame[1] = static_cast<char>(n >> 16);
        frame[2] = static_cast<char>(n >> 8);
        frame[3] = static_cast<char>(n);
        frame += body;
        const char* p = frame.data();
        std::size_t left = frame.size();
        while (left > 0) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
            // would end the test process; the loop covers partial writes.
            ssize_t w = ::send(m_fd, p, left, MSG_NOSIGNAL);
            if (w <= 0) throw std::runtime_error("send");
            p += w;
            left -= static_cast<std::size_t>(w);
        }
    }

    // The next reply, or nothing at the end of the stream or when `limit` passes.
    std::optional<json> read(std::chrono::milliseconds limit = 30s) {
        // One deadline covers both the head and the body, so a slow body cannot double the wait.
        const auto end = std::chrono::steady_clock::now() + limit;
        std::string head;
        if (!read_exact(head, 4, end)) return std::nullopt;
        // Each char goes through uint8_t first, so bytes at 0x80 and above are not sign-extended
        // into the upper bits.
        std::uint32_t n = (std::uint32_t(std::uint8_t(head[0])) << 24) |
                          (std::uint32_t(std::uint8_t(head[1])) << 16) |
                          (std::uint32_t(std::uint8_t(head[2])) << 8) | std::uint8_t(head[3]);
        std::string body;
        if (!read_exact(body, n, end)) return std::nullopt;
        // A body that is not JSON is returned as a discarded value, not as nothing.
        return json::parse(body, nullptr, false);
    }

    // Every reply up to the terminal one (or the end of the stream).
    std::vector<json> read_all(std::chrono::milliseconds limit = 30s) {
        // The deadline is shared across replies. A delta does not end the loop; only complete,
        // embedded or failed does, and the terminal reply is kept as the last element.
        std::vector<json> out;
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left <= 0ms) break;
            auto r = read(left);
            if (!r) break;
            out.push_back(*r);
            const std::string type = (*r)["type"];
            if (type == "complete" || type == "embedded" || type == "failed") break;
        }
        return out;
    }

  private:
    // Each poll waits at most for the time left. A poll that times out or is interrupted loops
    // back to the deadline check; a recv of 0 (the peer closed) or an error ends the read with
    // false.
    bool read_exact(std::string& out, std::size_t n, std::chrono::steady_clock::time_point end) {
        out.resize(n);
        std::size_t got = 0;
        while (got < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            ssize_t r = ::recv(m_fd, out.data() + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

    int m_fd = -1;
};

// ---- the runtime as a process --------------------------------------------------------------

class Runtime {
  public:
    // Starts the fixture program (or `program`) with --root <dir>/root --engine <fake> and the
    // environment `env` (TMPDIR and PATH are added when missing), and waits for runtime.json.
    explicit Runtime(const fs::path& dir, std::vector<std::string> env = {},
                     std::optional<fs::path> engine = std::nullopt,
                     fs::path program = orvel::test::runtime_binary())
        : m_dir(dir), m_root(dir / "root"), m_program(std::move(program)) {
        fs::create_directories(m_root);
        install_models(m_root);
        fake.tmpdir = dir / "tmp";
        fs::create_directories(fake.tmpdir);
        auto has = [&](const std::string& name) {
            for (auto& e : env)
                if (e.starts_with(name + "=")) return true;
            return false;
        };
        // The fake's TMPDIR is added only when the caller gave none; a caller's own TMPDIR leaves
        // fake.dir() pointing elsewhere.
        if (!has("TMPDIR")) env.push_back("TMPDIR=" + fake.tmpdir.string());
        if (!has("PATH")) env.push_back("PATH=/usr/bin:/bin");
        // The child gets only this list as its environment, so sanitizer settings from the test's
        // own environment are copied across unless the caller set them.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* v = std::getenv(name); v && !has(name))
                env.push_back(std::string(name) + "=" + v);
        }
        m_env = env;
        m_engine = engine.value_or(orvel::test::fake_llama_server_binary());
        // Must run last: start() reads m_env and m_engine, which are set just above.
        start();
    }
    ~Runtime() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        // Whatever engines the test left behind end with it; a pid is only signalled while its
        // command line still names this test's data root.
        for (auto& s : fake.starts()) {
            // Both the engine (pid) and its owner (ppid) are checked. A pid whose process is gone
            // reads an empty command line and is not signalled, which also protects a recycled
            // pid.
            for (const char* key : {"pid", "ppid"}) {
                pid_t pid = s[key].get<pid_t>();
                for (const auto& arg : proc_strings(pid, "cmdline")) {
                    if (arg.find(m_root.string()) != std::string::npos) {
                        ::kill(pid, SIGKILL);
                        break;
                    }
                }
            }
        }
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The fixture program built with short time limits (tests/fixtures/limits-short.tsv), for
    // the tests that wait a limit out.
    static Runtime with_short_limits(const fs::path& dir) {
        // Copying is deleted and no move is declared, so this depends on guaranteed elision of the
        // returned prvalue.
        return Runtime(dir, {}, std::nullopt, orvel::test::short_limits_runtime_binary());
    }

    const fs::path& root() const { return m_root; }
    const fs::path& engine() const { return m_engine; }
    pid_t pid() const { return m_pid; }
    std::uint16_t port() const { return m_port; }
    const std::string& token() const { return m_token; }
    const std::vector<std::string>& env() const { return m_env; }
    std::string stderr_text() const { return read_text(m_dir / "stderr.txt"); }

    // The token comes from the registration, so envelopes are valid only after start() has
    // succeeded.
    json envelope(json action) const {
        return {{"version", k_version}, {"token", m_token}, {"action", std::move(action)}};
    }
    // A null schema means none is sent; stream false asks for one whole answer instead of deltas.
    json generate(const std::string& model, json request, json schema = nullptr,
                  bool stream = false, const std::string& client = "client-a") const {
        return envelope({{"type", "generate"},
                         {"client", client},
                         {"model", model},
                         {"request", std::move(request)},
                         {"schema", std::move(schema)},
                         {"stream", stream}});
    }
    json embed(const std::vector<std::string>& inputs, const std::string& client = "client-a",
               const std::string& model = k_embedding_id) const {
        return envelope(
            {{"type", "embed"}, {"client", client}, {"model", model}, {"inputs", inputs}});
    }
    // Each call opens its own connection, which closes when c goes out of scope after the replies
    // are read.
    std::vector<json> ask(const json& envelope, std::chrono::milliseconds limit = 30s) const {
        Connection c(m_port);
        c.send(envelope);
        return c.read_all(limit);
    }
    json ask_one(const json& envelope, std::chrono::milliseconds limit = 30s) const {
        auto replies = ask(envelope, limit);
        // A null value when no reply came in time; otherwise the last reply, which is the terminal
        // one if any arrived.
        return replies.empty() ? json() : replies.back();
    }

    // Exit status (as from waitpid) when the process ends within `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        std::optional<int> status;
        eventually(
            [&] {
                int st = 0;
                // WNOHANG keeps each poll from blocking; status is set only when this child has
                // really been reaped.
                if (::waitpid(m_pid, &st, WNOHANG) == m_pid) {
                    status = st;
                    return true;
                }
                return false;
            },
            limit);
        // A reaped pid is forgotten, so the destructor does not signal or wait on a pid that may
        // be reused.
        if (status) m_pid = -1;
        return status;
    }
    void kill_hard() {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        // The waitpid has already reaped the child, so the pid is cleared for the destructor.
        m_pid = -1;
    }

    FakeEngine fake;

  private:
    void start() {
        // argv points into these strings, so args and m_env must stay alive until posix_spawn
        // returns.
        std::vector<std::string> args = {m_program.string(), "--root", m_root.string(), "--engine",
                                         m_engine.string()};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : m_env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // stdin comes from /dev/null; stdout and stderr go to files in the test directory,
        // truncated at each start.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const std::string out = (m_dir / "stdout.txt").string();
        const std::string err = (m_dir / "stderr.txt").string();
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // posix_spawn does no PATH search, so argv[0] must be a usable path; envp is m_env alone,
        // so nothing else of the test's environment is passed on.
        int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start the runtime");

        json registration;
        bool up = eventually(
            [&] {
                // A runtime.json that is missing or not yet whole parses as discarded, so polling
                // goes on until an object appears or 20 s pass.
                for (auto& entry : fs::directory_iterator(m_root)) {
                    if (!entry.path().filename().string().starts_with("runtime-")) continue;
                    registration =
                        json::parse(read_text(entry.path() / "runtime.json"), nullptr, false);
                    if (registration.is_object()) {
                        m_runtime_dir = entry.path();
                        return true;
                    }
                }
                return false;
            },
            20s);
        // The child's stderr is put into the error message, so a failed start shows why.
        if (!up) throw std::runtime_error("runtime did not register: " + stderr_text());
        // Port and token come straight from the registration; both are needed by every Connection
        // and envelope.
        m_port = registration["port"];
        m_token = registration["token"];
    }

    fs::path m_dir;
    fs::path m_root;
    fs::path m_runtime_dir;
    fs::path m_program;
    fs::path m_engine;
    std::vector<std::string> m_env;
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
    std::string m_token;
};

// Texts of the delta replies, and the complete text, of one streamed job.
struct Streamed {
    std::vector<std::string> deltas;
    std::optional<std::string> complete;
    json last;
};

// Deltas are kept in arrival order. If more than one complete arrives, the last one wins, and last
// is the final reply of whatever type.
inline Streamed collect(const std::vector<json>& replies) {
    Streamed s;
    for (auto& r : replies) {
        if (r["type"] == "delta") s.deltas.push_back(r["text"]);
        if (r["type"] == "complete") s.complete = r["text"];
        s.last = r;
    }
    return s;
}

}  // namespace orvel::engine_test
