// The runtime directory, its lock and runtime.json, through the real server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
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

// The exact stderr text, newline included, of a start that finds the lock already held.
const std::string k_already_running = "A compatible runtime is already running.\n";
// The same engine part that runtime_dir_of puts in the directory name; it must also appear in the
// record.
const std::string k_engine = "llama-de5122d879d00d2895c36be7e0cee94105aeeabd-x86_64-metal";

std::vector<std::string> server_args(const fs::path& root) {
    return {"--root", root.string(), "--engine", "/nonexistent/orvel-llama-server"};
}

// A sorted set makes comparisons independent of directory order; a missing directory throws.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        out.insert(entry.path().filename().string());
    }
    return out;
}

// "ADDR:PORT" of every listening TCP socket in /proc/<pid>/net/<table> on `port`.
std::vector<std::string> listeners_on(pid_t pid, const char* table, std::uint16_t port) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    // The first line of /proc/net/tcp and tcp6 names the columns.
    std::getline(in, line);  // header
    std::vector<std::string> out;
    char port_hex[8];
    // Port 8080 gives ":1F90"; the table prints ports as four upper-case hex digits after a colon.
    std::snprintf(port_hex, sizeof port_hex, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.ends_with(port_hex)) out.push_back(local);
    }
    return out;
}

// 64 lower-case hex digits from two version-4 UUIDs.
bool token_shaped(const std::string& token) {
    // The two UUIDs are written without dashes, 32 digits each, one after the other.
    if (token.size() != 64) return false;
    if (token.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    const std::string variant = "89ab";
    // In a 32-digit UUID the version digit is at index 12 and the variant digit at 16; the second
    // UUID starts at 32, which gives 44 and 48.
    return token[12] == '4' && token[44] == '4' && variant.find(token[16]) != std::string::npos &&
           variant.find(token[48]) != std::string::npos;
}

bool connects(std::uint16_t port) {
    // A connect that succeeds shows that something is listening on the loopback address at that
    // port.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

TEST(RegistrationTest, FreshRootGetsPrivateDirectoryLockAndExactRecord) {
    TempDir dir;
    // Three missing levels, so the server has to create the whole root as well as the runtime
    // directory.
    const fs::path root = dir.path() / "does" / "not" / "exist";
    RunningProgram server(runtime_binary(), server_args(root));
    auto text = await_registration(root, server);
    ASSERT_TRUE(text) << server.err();

    const fs::path runtime = runtime_dir_of(root);
    EXPECT_EQ(file_mode(runtime), 0700U);
    EXPECT_EQ(names_in(runtime), (std::set<std::string>{"runtime.json", "runtime.oslock"}));
    EXPECT_EQ(file_mode(runtime / "runtime.oslock"), 0600U);
    // The lock file is only locked, never written, so it stays empty.
    EXPECT_EQ(fs::file_size(runtime / "runtime.oslock"), 0U);
    EXPECT_EQ(file_mode(runtime / "runtime.json"), 0600U);

    const auto record = nlohmann::json::parse(*text);
    const std::string token = record.at("token");
    const int port = record.at("port");
    // Compares the whole text, so the order of the keys and the lack of spaces are checked as well
    // as the values.
    EXPECT_EQ(*text, "{\"pid\":" + std::to_string(server.pid()) +
                         ",\"port\":" + std::to_string(port) + ",\"token\":\"" + token +
                         "\",\"version\":\"orvel-ai/1.3.0\",\"engine\":\"" + k_engine + "\"}");
    EXPECT_TRUE(token_shaped(token)) << token;

    // The registered port is the server's listener, on the IPv4 loopback address only.
    ASSERT_GT(port, 0);
    EXPECT_TRUE(connects(static_cast<std::uint16_t>(port)));
    EXPECT_EQ(listeners_on(server.pid(), "tcp", static_cast<std::uint16_t>(port)),
              std::vector<std::string>{"0100007F:" + [&] {
                  char hex[8];
                  std::snprintf(hex, sizeof hex, "%04X", port);
                  return std::string(hex);
              }()});
    // No IPv6 socket may listen on the same port.
    EXPECT_TRUE(listeners_on(server.pid(), "tcp6", static_cast<std::uint16_t>(port)).empty());
    EXPECT_TRUE(server.running());
}

TEST(RegistrationTest, ExistingDirectoryIsMadePrivateAndTheLockFileKeptIntact) {
    TempDir dir;
    const fs::path runtime = runtime_dir_of(dir.path());
    fs::create_directories(runtime);
    // A looser directory, a lock file with content and a runtime.json of another pid;
    // await_registration ignores that record because its pid differs.
    fs::permissions(runtime, fs::perms(0755));
    write_text(runtime / "runtime.oslock", "earlier content");
    fs::permissions(runtime / "runtime.oslock", fs::perms(0644));
    write_text(runtime / "runtime.json", "{\"pid\":1}");
    fs::permissions(runtime / "runtime.json", fs::perms(0644));

    RunningProgram server(runtime_binary(), server_args(dir.path()));
    ASSERT_TRUE(await_registration(dir.path(), server)) << server.err();
    EXPECT_EQ(file_mode(runtime), 0700U);
    // The lock file's content survives while its mode is cut to 0600, so it is opened without
    // truncation.
    EXPECT_EQ(read_file(runtime / "runtime.oslock"), "earlier content");
    EXPECT_EQ(file_mode(runtime / "runtime.oslock"), 0600U);
    EXPECT_EQ(file_mode(runtime / "runtime.json"), 0600U);
    EXPECT_EQ(names_in(runtime), (std::set<std::string>{"runtime.json", "runtime.oslock"}));
}

TEST(RegistrationTest, SecondStartOnTheSameRootFailsAndLeavesTheRecordAlone) {
    TempDir dir;
    RunningProgram first(runtime_binary(), server_args(dir.path()));
    auto record = await_registration(dir.path(), first);
    ASSERT_TRUE(record) << first.err();

    // run_program waits for the second start to end, so a start that stayed running would fail
    // through the 20 s limit.
    auto second = run_program(runtime_binary(), server_args(dir.path()));
    EXPECT_EQ(second.exit.code, 1);
    EXPECT_EQ(second.err, k_already_running);
    EXPECT_EQ(second.out, "");
    // Byte for byte equal: the refused start did not rewrite the record.
    EXPECT_EQ(read_file(runtime_dir_of(dir.path()) / "runtime.json"), *record);
    EXPECT_EQ(names_in(runtime_dir_of(dir.path())),
              (std::set<std::string>{"runtime.json", "runtime.oslock"}));
    EXPECT_TRUE(first.running());
}

TEST(RegistrationTest, EveryStartMakesANewToken) {
    TempDir dir;
    std::set<std::string> tokens;
    for (int i = 0; i < 3; ++i) {
        // Each runner is destroyed at the end of its pass, which kills the server so the next pass
        // can take the lock.
        RunningProgram server(runtime_binary(), server_args(dir.path()));
        auto record = await_registration(dir.path(), server);
        ASSERT_TRUE(record) << server.err();
        tokens.insert(nlohmann::json::parse(*record).at("token").get<std::string>());
        // The runner kills the server here; its lock goes with it.
    }
    // Three distinct tokens from three starts, since equal tokens would merge in the set.
    EXPECT_EQ(tokens.size(), 3U);
}

TEST(RegistrationTest, OfEightRacingStartsExactlyOneKeepsRunning) {
    TempDir dir;
    // The root does not exist yet, so all eight also race to create it.
    const fs::path root = dir.path() / "new-root";
    std::vector<std::unique_ptr<RunningProgram>> servers;
    for (int i = 0; i < 8; ++i) {
        servers.push_back(std::make_unique<RunningProgram>(runtime_binary(), server_args(root)));
    }
    std::vector<RunningProgram*> losers;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (losers.size() < 7 && std::chrono::steady_clock::now() < deadline) {
        // The list is rebuilt on each pass, so only the last pass decides; the loop stops once
        // seven have exited or after 20 s.
        losers.clear();
        for (auto& s : servers) {
            if (!s->running()) losers.push_back(s.get());
        }
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(losers.size(), 7U);
    RunningProgram* winner = nullptr;
    for (auto& s : servers) {
        if (s->running()) winner = s.get();
    }
    ASSERT_NE(winner, nullptr);
    for (RunningProgram* loser : losers) {
        // running() already reaped each loser, so wait_for(0ms) returns its cached exit rather
        // than nullopt.
        EXPECT_EQ(loser->wait_for(0ms)->code, 1);
        EXPECT_EQ(loser->err(), k_already_running);
    }
    auto record = await_registration(root, *winner);
    ASSERT_TRUE(record);
    EXPECT_EQ(file_mode(runtime_dir_of(root)), 0700U);
}

TEST(RegistrationTest, RootWithBytesThatAreNotUtf8IsUsedAsItIs) {
    TempDir dir;
    // On POSIX, fs::path keeps these bytes unchanged, so the server gets them exactly as given.
    const fs::path root = dir.path() / "\xff\xfe-root\x80";
    RunningProgram server(runtime_binary(), server_args(root));
    ASSERT_TRUE(await_registration(root, server)) << server.err();
    EXPECT_TRUE(fs::is_directory(root));
}

TEST(RegistrationTest, DirectoryThatCannotBeCreatedIsAnIoFailure) {
    TempDir dir;
    write_text(dir.path() / "file", "in the way");
    // A regular file where a parent directory should be gives ENOTDIR, which is 20.
    auto parent_is_file = run_program(runtime_binary(), server_args(dir.path() / "file" / "root"));
    EXPECT_EQ(parent_is_file.exit.code, 1);
    EXPECT_EQ(parent_is_file.err, "Not a directory (os error 20)\n");

    fs::create_directories(dir.path() / "root");
    // A regular file where the runtime directory goes; the error is EEXIST (17) or ENOTDIR (20)
    // depending on which call the server makes first, so either is accepted.
    write_text(runtime_dir_of(dir.path() / "root"), "a file where the directory goes");
    auto dir_is_file = run_program(runtime_binary(), server_args(dir.path() / "root"));
    EXPECT_EQ(dir_is_file.exit.code, 1);
    EXPECT_TRUE(dir_is_file.err.ends_with(" (os error 17)\n") ||
                dir_is_file.err.ends_with(" (os error 20)\n"))
        << dir_is_file.err;
}

TEST(RegistrationTest, FailedPublishLeavesNoCopyOfTheToken) {
    // A directory in the way of runtime.json: each start fails at the last step, after its
    // record (pid, port, token) was written under a temporary name.
    TempDir dir;
    const fs::path runtime = runtime_dir_of(dir.path());
    // A non-empty directory named runtime.json: renaming a file over it fails with EISDIR, which
    // is 21.
    fs::create_directories(runtime / "runtime.json");
    write_text(runtime / "runtime.json" / "keep", "kept");
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("start " + std::to_string(i + 1));
        auto failed = run_program(runtime_binary(), server_args(dir.path()));
        EXPECT_EQ(failed.exit.code, 1);
        EXPECT_EQ(failed.err, "Is a directory (os error 21)\n");
        EXPECT_EQ(failed.out, "");
        // After each failed start only the lock and the blocking directory remain, so the
        // temporary record was removed each time.
        EXPECT_EQ(names_in(runtime), (std::set<std::string>{"runtime.json", "runtime.oslock"}));
    }
    EXPECT_EQ(names_in(runtime / "runtime.json"), std::set<std::string>{"keep"});
    EXPECT_EQ(read_file(runtime / "runtime.json" / "keep"), "kept");
}

// A launcher's small file-size limit: the record cannot be written in full, which is an error
// like any other (not a signal that ends the program half-way), and the part written is removed.
TEST(RegistrationTest, StartUnderAFileSizeLimitFailsAndLeavesNoPartOfTheToken) {
    TempDir dir;
    std::optional<RunningProgram> start;
    {
        // The limit object lives only across the spawn; the child starts under a 150-byte limit.
        FileSizeLimit limit(150);
        start.emplace(runtime_binary(), server_args(dir.path()));
    }
    auto exit = start->wait_for(20s);
    ASSERT_TRUE(exit);
    // Signal 0 shows that the process returned an exit code and was not ended by a signal.
    EXPECT_EQ(exit->signal, 0);
    EXPECT_EQ(exit->code, 1);
    EXPECT_EQ(start->err(), "File too large (os error 27)\n");
    // Only the lock file is left: no runtime.json and no partial temporary record.
    EXPECT_EQ(names_in(runtime_dir_of(dir.path())), std::set<std::string>{"runtime.oslock"});
}

// Temporary records of starts that were killed before their publish hold a token each. The
// next start, once it holds the lock, removes them, and only them.
TEST(RegistrationTest, LeftoverRecordsOfKilledStartsAreRemovedAndNothingElse) {
    TempDir dir;
    const fs::path runtime = runtime_dir_of(dir.path());
    fs::create_directories(runtime);
    // Names of the leftover shape: lower-case 8-4-4-4-12 hex digits followed by .json.
    const std::vector<std::string> leftovers = {
        "0f8fad5b-d9cb-469f-a165-70867728950e.json",
        "7c9e6679-7425-40de-944b-e07fc1f90ae7.json",
        "00000000-0000-0000-0000-000000000000.json",
    };
    for (const auto& name : leftovers)
        write_text(runtime / name,
                   "{\"pid\":1,\"port\":2,\"token\":\"" + std::string(64, 'a') + "\"}");
    // Each name differs from that shape in one way: not a UUID, upper case, an extra .tmp, no
    // .json, no dashes, and an 11-digit last group.
    const std::vector<std::string> others = {
        "notes.json",
        "0F8FAD5B-D9CB-469F-A165-70867728950E.json",
        "0f8fad5b-d9cb-469f-a165-70867728950e.json.tmp",
        "0f8fad5b-d9cb-469f-a165-70867728950e",
        "0f8fad5bd9cb469fa16570867728950e.json",
        "0f8fad5b-d9cb-469f-a165-70867728950.json",
    };
    for (const auto& name : others)
        write_text(runtime / name, "kept");
    // Entries of that form that are not regular files are not ours either.
    const std::string named_dir = "11111111-2222-4333-8444-555555555555.json";
    // A directory with the leftover name and content inside it must be left whole.
    fs::create_directory(runtime / named_dir);
    write_text(runtime / named_dir / "inside", "kept");
    const std::string named_link = "22222222-2222-4333-8444-555555555555.json";
    write_text(dir.path() / "outside", "kept");
    // A link with the leftover name to a file outside the runtime directory; neither the link nor
    // its target may be removed.
    fs::create_symlink(dir.path() / "outside", runtime / named_link);

    RunningProgram server(runtime_binary(), server_args(dir.path()));
    ASSERT_TRUE(await_registration(dir.path(), server)) << server.err();
    std::set<std::string> expected(others.begin(), others.end());
    // The leftovers are the only names missing from what the directory held before, plus the two
    // files the server keeps.
    expected.insert({named_dir, named_link, "runtime.json", "runtime.oslock"});
    EXPECT_EQ(names_in(runtime), expected);
    for (const auto& name : others)
        EXPECT_EQ(read_file(runtime / name), "kept") << name;
    EXPECT_EQ(read_file(runtime / named_dir / "inside"), "kept");
    // The file behind the link still has its content, so the link was not followed.
    EXPECT_EQ(read_file(dir.path() / "outside"), "kept");
}

}  // namespace
}  // namespace orvel::test
