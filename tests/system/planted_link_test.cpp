// Entries planted where the runtime directory or its lock file go, as a local user who can
// write to the data root would plant them: the server refuses to start and touches nothing
// they lead to.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.hpp"
#include "system/engine_harness.hpp"
#include "system/program_runner.hpp"

namespace orvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> server_args(const fs::path& root) {
    return {"--root", root.string(), "--engine", "/nonexistent/orvel-llama-server"};
}

// Kind, mode, owner and content (or names) of the entry itself, never of what a link leads to.
std::string state_of(const fs::path& path) {
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) return "missing";
    std::ostringstream out;
    out << std::oct << entry.st_mode << std::dec << " uid " << entry.st_uid << ":";
    if (S_ISREG(entry.st_mode)) out << read_file(path);
    if (S_ISDIR(entry.st_mode)) {
        std::set<std::string> names;
        for (const auto& name : fs::directory_iterator(path))
            names.insert(name.path().filename().string());
        for (const auto& name : names)
            out << " " << name;
    }
    return out.str();
}

// The "type" of the server's reply to a ping sent with the registered port and token.
std::string ping_reply_type(const std::string& record) {
    const auto registration = nlohmann::json::parse(record);
    engine_test::Connection connection(registration.at("port").get<std::uint16_t>());
    connection.send({{"version", "orvel-ai/1.3.0"},
                     {"token", registration.at("token")},
                     {"action", {{"type", "ping"}}}});
    const auto reply = connection.read(10s);
    return reply ? reply->value("type", "") : "no reply";
}

enum class Plant {
    link_to_file,       // a symbolic link to a 0644 file elsewhere
    link_to_nothing,    // a dangling symbolic link
    hard_link_to_file,  // a second name of a 0644 file elsewhere
    link_to_directory,  // a symbolic link to a 0755 directory elsewhere
    foreign_directory,  // a 0755 directory of another user
};

TEST(PlantedLinkTest, StartIsRefusedAndNothingIsCreatedOrReModedThroughThePlantedEntry) {
    struct Case {
        const char* name;
        bool at_lock_file;  // else in the runtime directory's place
        Plant plant;
        const char* refused_as;
    };
    const std::vector<Case> cases = {
        {"lock file: link to a file", true, Plant::link_to_file, "regular file"},
        {"lock file: dangling link", true, Plant::link_to_nothing, "regular file"},
        {"lock file: hard link to a file", true, Plant::hard_link_to_file, "regular file"},
        {"runtime directory: link to a directory", false, Plant::link_to_directory, "directory"},
        {"runtime directory: another user's", false, Plant::foreign_directory, "directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only root can give a directory away.
        if (c.plant == Plant::foreign_directory && ::geteuid() != 0) continue;
        TempDir dir;
        const fs::path root = dir.path() / "root";
        const fs::path runtime = runtime_dir_of(root);
        const fs::path planted = c.at_lock_file ? runtime / "runtime.oslock" : runtime;
        // What the planted entry leads to (the foreign directory is its own target).
        const fs::path target =
            c.plant == Plant::foreign_directory ? runtime : dir.path() / "elsewhere";
        fs::create_directories(planted.parent_path());
        switch (c.plant) {
            case Plant::link_to_file:
            case Plant::hard_link_to_file:
                write_text(target, "not the runtime's");
                fs::permissions(target, fs::perms(0644));
                if (c.plant == Plant::link_to_file) {
                    fs::create_symlink(target, planted);
                } else {
                    fs::create_hard_link(target, planted);
                }
                break;
            case Plant::link_to_nothing:
                fs::create_symlink(target, planted);
                break;
            case Plant::link_to_directory:
            case Plant::foreign_directory:
                fs::create_directory(target);
                fs::permissions(target, fs::perms(0755));
                if (c.plant == Plant::link_to_directory) {
                    fs::create_directory_symlink(target, planted);
                } else {
                    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
                }
                break;
        }
        const std::string before = state_of(target);

        {
            RunningProgram refused(runtime_binary(), server_args(root));
            const auto exit = refused.wait_for(10s);
            EXPECT_EQ(state_of(target), before);
            ASSERT_TRUE(exit) << "the server started through the planted entry";
            EXPECT_EQ(exit->code, 1);
            EXPECT_EQ(refused.out(), "");
            EXPECT_EQ(refused.err(),
                      planted.string() + " is not a " + c.refused_as + " owned by this user\n");
        }

        // With the planted entry gone, the same root serves as usual, and still without
        // touching what the entry led to.
        fs::remove_all(planted);
        RunningProgram server(runtime_binary(), server_args(root));
        auto record = await_registration(root, server);
        ASSERT_TRUE(record) << server.err();
        EXPECT_EQ(ping_reply_type(*record), "ready");
        if (target != runtime) {
            EXPECT_EQ(state_of(target), before);
        }
    }
}

TEST(PlantedLinkTest, LinkSwappedInDuringStartUpLeadsNothingOutOfTheRoot) {
    // A writer of the data root exchanges the runtime directory and a link to a directory of
    // the user's own, over and over, while the server starts again and again: whichever of the
    // two the server checked, nothing may be created, locked or re-moded where the link leads.
    TempDir dir;
    const fs::path root = dir.path() / "root";
    const fs::path runtime = runtime_dir_of(root);
    const fs::path swapped = root / "swapped";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms(0700));
    fs::create_directory(outside);
    fs::permissions(outside, fs::perms(0755));
    // A file of the user's own by the lock file's name: it would be taken as the lock file.
    write_text(outside / "runtime.oslock", "the user's own");
    fs::permissions(outside / "runtime.oslock", fs::perms(0644));
    fs::create_directory_symlink(outside, swapped);
    const std::string outside_before = state_of(outside);
    const std::string file_before = state_of(outside / "runtime.oslock");

    std::atomic<long> exchanges = 0;
    std::jthread swapper([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (::renameat2(AT_FDCWD, runtime.c_str(), AT_FDCWD, swapped.c_str(),
                            RENAME_EXCHANGE) == 0) {
                ++exchanges;
            }
        }
    });

    // Start-up through the path let about one start in five or six put the lock or the record
    // where the link led, on two cores as on eight: a hundred starts miss that with a chance
    // below one in ten million.
    int registered = 0;
    int refused = 0;
    for (int start = 1; start <= 100; ++start) {
        {
            RunningProgram server(runtime_binary(), server_args(root));
            if (await_registration(root, server)) {
                ++registered;
            } else {
                const auto exit = server.wait_for(10s);
                ASSERT_TRUE(exit) << "start " << start;
                EXPECT_EQ(exit->code, 1) << "start " << start;
                EXPECT_EQ(server.err(),
                          runtime.string() + " is not a directory owned by this user\n")
                    << "start " << start;
                ++refused;
            }
        }  // a server still running is ended here, and its lock goes with it
        ASSERT_EQ(state_of(outside), outside_before) << "start " << start;
        ASSERT_EQ(state_of(outside / "runtime.oslock"), file_before) << "start " << start;
    }
    swapper.request_stop();
    swapper.join();
    // Both ways through the check were taken while the entries were being exchanged.
    EXPECT_GT(exchanges.load(), 0);
    EXPECT_GT(registered, 0);
    EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace orvel::test
