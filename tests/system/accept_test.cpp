// Admission of connections by the real server: the 32-connection limit, the loopback listener,
// and the server's own end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.hpp"
#include "system/program_runner.hpp"

namespace orvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Client {
  public:
    explicit Client(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return m_connected; }
    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    // True when the server closed the connection without sending a byte, within `limit`.
    bool closed_silently(std::chrono::milliseconds limit) {
        pollfd entry{.fd = m_fd, .events = POLLIN, .revents = 0};
        if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return false;
        char byte;
        return ::recv(m_fd, &byte, 1, 0) == 0;
    }
    // Nothing has arrived, and the connection is still open.
    bool quiet() {
        pollfd entry{.fd = m_fd, .events = POLLIN, .revents = 0};
        return ::poll(&entry, 1, 0) == 0;
    }

    void send_frame(const std::string& body) {
        std::string frame(4, '\0');
        const auto n = static_cast<std::uint32_t>(body.size());
        frame[0] = static_cast<char>(n >> 24);
        frame[1] = static_cast<char>(n >> 16);
        frame[2] = static_cast<char>(n >> 8);
        frame[3] = static_cast<char>(n);
        frame += body;
        ::send(m_fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    // One reply frame's body; nullopt when the connection ends first (or after 10 s).
    std::optional<std::string> read_frame() {
        auto header = read_exact(4);
        if (!header) return std::nullopt;
        const auto* b = reinterpret_cast<const unsigned char*>(header->data());
        const std::size_t n =
            (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
        return read_exact(n);
    }

  private:
    std::optional<std::string> read_exact(std::size_t n) {
        std::string out;
        while (out.size() < n) {
            pollfd entry{.fd = m_fd, .events = POLLIN, .revents = 0};
            if (::poll(&entry, 1, 10'000) <= 0) return std::nullopt;
            char buffer[4096];
            ssize_t got = ::recv(m_fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
            if (got <= 0) return std::nullopt;
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return out;
    }

    int m_fd;
    bool m_connected = false;
};

struct Server {
    TempDir root;
    std::unique_ptr<RunningProgram> program;
    std::uint16_t port = 0;
    std::string token;
};

void start(Server& server) {
    server.program = std::make_unique<RunningProgram>(
        runtime_binary(), std::vector<std::string>{"--root", server.root.path().string(),
                                                   "--engine", "/nonexistent/llama-server"});
    auto record = await_registration(server.root.path(), *server.program);
    ASSERT_TRUE(record) << server.program->err();
    auto parsed = nlohmann::json::parse(*record);
    server.port = parsed.at("port").get<std::uint16_t>();
    server.token = parsed.at("token").get<std::string>();
}

std::string ping(const std::string& token) {
    return "{\"version\":\"orvel-ai/1.3.0\",\"token\":\"" + token +
           "\",\"action\":{\"type\":\"ping\"}}";
}

const std::string k_ready =
    "{\"type\":\"ready\",\"version\":\"orvel-ai/1.3.0\",\"engine\":"
    "\"llama-de5122d879d00d2895c36be7e0cee94105aeeabd-x86_64-metal\"}";

TEST(AcceptLoopTest, ClientConnectingAtOnceIsServed) {
    Server server;
    ASSERT_NO_FATAL_FAILURE(start(server));
    Client client(server.port);
    ASSERT_TRUE(client.connected());
    client.send_frame(ping(server.token));
    EXPECT_EQ(client.read_frame(), k_ready);
}

TEST(AcceptLoopTest, ThirtyThirdSilentClientIsClosedAtOnceUntilASlotFrees) {
    Server server;
    ASSERT_NO_FATAL_FAILURE(start(server));
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 32; ++i) {
        held.push_back(std::make_unique<Client>(server.port));
        ASSERT_TRUE(held.back()->connected());
    }
    Client over(server.port);
    ASSERT_TRUE(over.connected());
    // Well inside the 5-second frame limit of the held ones.
    EXPECT_TRUE(over.closed_silently(3s)) << "the 33rd connection was not refused";
    for (auto& client : held)
        EXPECT_TRUE(client->quiet());

    // Closing the held ones ends their tasks, and their slots come back. Each end is an event
    // of the server's own loop, so a new client may still meet a full house for a moment.
    for (auto& client : held)
        client->close();
    std::optional<std::string> reply;
    for (int attempt = 0; attempt < 100 && !reply; ++attempt) {
        Client again(server.port);
        again.send_frame(ping(server.token));
        reply = again.read_frame();
        if (!reply) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(reply, k_ready);
    EXPECT_TRUE(server.program->running());
}

// The numbers of the process's open descriptors below `bound`.
std::size_t descriptors_below(pid_t pid, int bound) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        if (std::stoi(entry.path().filename().string()) < bound) ++count;
    }
    return count;
}

// The descriptor limit that leaves the process exactly `free` descriptor numbers to open (it
// may hold descriptors above the limit, inherited from the test's own parents).
int limit_leaving(pid_t pid, int free) {
    int limit = free;
    while (limit - static_cast<int>(descriptors_below(pid, limit)) < free)
        ++limit;
    return limit;
}

// Out of descriptors, accept fails (EMFILE) while connections are still queued: the server
// pauses admission, serves what it admitted, and takes the queued ones once descriptors are
// free again, still the registered server.
TEST(AcceptLoopTest, DescriptorShortageAtAcceptPausesAdmissionAndTheServerGoesOn) {
    Server server;
    ASSERT_NO_FATAL_FAILURE(start(server));
    const std::string record = read_file(runtime_dir_of(server.root.path()) / "runtime.json");
    const pid_t pid = server.program->pid();
    // Room for four connections, well under the 32 the server would admit.
    const int limit = limit_leaving(pid, 4);
    const rlimit lowered{.rlim_cur = static_cast<rlim_t>(limit),
                         .rlim_max = static_cast<rlim_t>(limit)};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0);

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 33; ++i) {
        clients.push_back(std::make_unique<Client>(server.port));
        ASSERT_TRUE(clients.back()->connected());
    }
    // Every descriptor number in use with connections still queued: the next accept is short.
    const auto full = static_cast<std::size_t>(limit);
    for (int i = 0; i < 1000 && descriptors_below(pid, limit) < full; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(descriptors_below(pid, limit), full) << server.program->err();
    // The first connection was admitted before the shortage and is served during it.
    clients.front()->send_frame(ping(server.token));
    EXPECT_EQ(clients.front()->read_frame(), k_ready);
    EXPECT_TRUE(server.program->running());

    for (auto& client : clients)
        client->close();
    Client after(server.port);
    ASSERT_TRUE(after.connected());
    after.send_frame(ping(server.token));
    EXPECT_EQ(after.read_frame(), k_ready);
    EXPECT_TRUE(server.program->running());
    EXPECT_EQ(read_file(runtime_dir_of(server.root.path()) / "runtime.json"), record);
}

// Opt-in (it takes five minutes): ORVEL_SLOW_TESTS=1.
TEST(AcceptLoopTest, IdleServerEndsByItselfWithExitZero) {
    if (std::getenv("ORVEL_SLOW_TESTS") == nullptr) GTEST_SKIP() << "set ORVEL_SLOW_TESTS=1";
    Server server;
    ASSERT_NO_FATAL_FAILURE(start(server));
    auto exit = server.program->wait_for(330s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
    EXPECT_EQ(server.program->out(), "");
    EXPECT_EQ(server.program->err(), "");
    EXPECT_TRUE(fs::exists(runtime_dir_of(server.root.path()) / "runtime.json"));
}

}  // namespace
}  // namespace orvel::test
