// The engine-owner mode through the real program, with /bin/sh scripts standing in for the
// engine. A script reports what it sees through files named on its command line, since the
// owner gives it nothing but /dev/null for its standard streams.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "system/program_runner.hpp"

namespace orvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> owner_args(std::string script, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--engine-owner", "/bin/sh", "-c", std::move(script), "sh"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

LaunchOptions with_stdin_pipe() {
    LaunchOptions options;
    options.stdin_pipe = true;
    return options;
}

// An owner with a stdin pipe held open by the test, and an engine that sleeps until killed.
struct OwnerWithSleepingEngine {
    explicit OwnerWithSleepingEngine(const TempDir& dir)
        : pid_file(dir.path() / "pid"),
          owner(runtime_binary(),
                owner_args("echo $$ > \"$1\"; exec sleep 1000", {pid_file.string()}),
                with_stdin_pipe()) {}
    // The engine's pid once it has started, or -1.
    pid_t engine() const {
        auto pid_text = await_file(pid_file);
        return pid_text ? std::stoi(*pid_text) : -1;
    }
    fs::path pid_file;
    RunningProgram owner;
};

// NUL-separated entries of a /proc environ file.
std::vector<std::string> split_environ(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

TEST(EngineOwnerTest, EngineSeesOnlyTheAllowListedVariablesThatAreSet) {
    TempDir dir;
    const auto seen = dir.path() / "environ";
    LaunchOptions options;
    options.stdin_pipe = true;  // held open until the script has ended by itself
    // Out of order on purpose, with an empty one, a non-UTF-8 one, and others that must not pass.
    options.env = {"HOME=/root",
                   "LLAMA_API_KEY=key-1",
                   "TMPDIR=",
                   "PATH=/usr/bin:/bin",
                   "TEMP=\xff\xfe",
                   "SystemRoot=C:\\Windows",
                   "LD_PRELOAD=",
                   "ORVEL_SECRET=x",
                   "TMP=/tmp/t",
                   "path=lower-case-is-another-name",
                   "ASAN_OPTIONS=detect_leaks=1"};
    auto run = run_program(runtime_binary(),
                           owner_args("cat /proc/$$/environ > \"$1\"", {seen.string()}), options);
    EXPECT_EQ(run.exit.code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(
        split_environ(read_file(seen)),
        (std::vector<std::string>{"PATH=/usr/bin:/bin", "SystemRoot=C:\\Windows", "TEMP=\xff\xfe",
                                  "TMP=/tmp/t", "TMPDIR=", "LLAMA_API_KEY=key-1"}));
}

TEST(EngineOwnerTest, NothingSetMeansAnEmptyEnvironment) {
    TempDir dir;
    const auto seen = dir.path() / "environ";
    LaunchOptions options;
    options.stdin_pipe = true;
    options.env = {"HOME=/root"};
    auto run = run_program(
        runtime_binary(),
        owner_args("cat /proc/$$/environ > \"$1\"; echo done > \"$1.done\"", {seen.string()}),
        options);
    EXPECT_EQ(run.exit.code, 0);
    EXPECT_EQ(read_file(seen.string() + ".done"), "done\n");
    EXPECT_EQ(read_file(seen), "");
}

TEST(EngineOwnerTest, ArgumentsReachTheEngineUnchanged) {
    TempDir dir;
    const auto seen = dir.path() / "args";
    auto run = run_program(runtime_binary(),
                           owner_args("printf '<%s>' \"$@\" > \"$1\"",
                                      {seen.string(), "", "a b", "\xff", "--root", "-"}),
                           with_stdin_pipe());
    EXPECT_EQ(run.exit.code, 0);
    EXPECT_EQ(read_file(seen), "<" + seen.string() + "><><a b><\xff><--root><->");
}

// The stdin event kills the engine at once and the owner reaps it and exits 0, whether the
// event is the end of input or a byte.
TEST(EngineOwnerTest, AnyStdinEventKillsTheEngine) {
    for (bool write_byte : {false, true}) {
        TempDir dir;
        OwnerWithSleepingEngine started(dir);
        RunningProgram& owner = started.owner;
        const pid_t engine = started.engine();
        ASSERT_GT(engine, 0) << "engine did not start";
        EXPECT_TRUE(owner.running());
        if (write_byte) {
            ASSERT_EQ(::write(owner.stdin_fd(), "x", 1), 1);
        } else {
            owner.close_stdin();
        }
        auto exit = owner.wait_for(10s);
        ASSERT_TRUE(exit) << "owner still running";
        EXPECT_EQ(exit->code, 0);
        EXPECT_EQ(exit->signal, 0);
        EXPECT_EQ(owner.out(), "");
        EXPECT_EQ(owner.err(), "");
        // Reaped by the owner before it ended: not even a zombie is left.
        EXPECT_NE(::kill(engine, 0), 0) << "engine " << engine << " left behind";
    }
}

// Killed, the owner cannot react to anything: the kernel ends the engine with it, although the
// owner's stdin stays open here.
TEST(EngineOwnerTest, KilledOwnerTakesItsEngineAlong) {
    TempDir dir;
    OwnerWithSleepingEngine started(dir);
    RunningProgram& owner = started.owner;
    const pid_t engine = started.engine();
    ASSERT_GT(engine, 0) << "engine did not start";
    ASSERT_EQ(::kill(owner.pid(), SIGKILL), 0);
    auto exit = owner.wait_for(10s);
    ASSERT_TRUE(exit) << "owner still running";
    EXPECT_EQ(exit->signal, SIGKILL);
    const bool ended = process_ends(engine);
    EXPECT_TRUE(ended) << "engine " << engine << " outlived its owner";
    if (!ended) ::kill(engine, SIGKILL);
}

TEST(EngineOwnerTest, EngineEndingByItselfWithAnyStatusIsExitZero) {
    for (const std::string& script :
         std::vector<std::string>{"exit 1", "exit 0", "exit 77", "kill -KILL $$"}) {
        // The pipe is held open: only the engine's end can end the owner.
        RunningProgram owner(runtime_binary(), owner_args(script), with_stdin_pipe());
        auto exit = owner.wait_for(10s);
        ASSERT_TRUE(exit) << script;
        EXPECT_EQ(exit->code, 0) << script;
        EXPECT_EQ(owner.out(), "") << script;
        EXPECT_EQ(owner.err(), "") << script;
    }
}

TEST(EngineOwnerTest, ProgramThatCannotStartIsExitOneSilently) {
    TempDir dir;
    const auto plain = dir.path() / "not-executable";
    write_text(plain, "#!/bin/sh\n");
    for (const std::string& program :
         std::vector<std::string>{(dir.path() / "missing").string(), plain.string(),
                                  dir.path().string(), std::string()}) {
        RunningProgram owner(runtime_binary(), {"--engine-owner", program, "--model", "x"},
                             with_stdin_pipe());
        auto exit = owner.wait_for(10s);
        ASSERT_TRUE(exit) << program;
        EXPECT_EQ(exit->code, 1) << program;
        EXPECT_EQ(owner.out(), "") << program;
        EXPECT_EQ(owner.err(), "") << program;
    }
}

// The runtime's death closes the pipe: the owner must not outlive its job either way.
TEST(EngineOwnerTest, StdinAtItsEndFromTheStartKillsTheEngineAtOnce) {
    TempDir dir;
    const auto marker = dir.path() / "survived";
    // stdin is /dev/null: the read ends at once, and the engine is killed before its sleep ends.
    auto run =
        run_program(runtime_binary(), owner_args("sleep 5; echo yes > \"$1\"", {marker.string()}));
    EXPECT_EQ(run.exit.code, 0);
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace orvel::test
