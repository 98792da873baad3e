// The child-process layer against real children: /bin/sh scripts that report what they see
// through files.

#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/proc_status.hpp"
#include "support/test_support.hpp"
#include "support/tracer.hpp"

namespace orvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

SpawnOptions shell(std::string script, std::vector<std::string> extra = {}) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", std::move(script), "sh"};
    for (auto& arg : extra)
        options.args.push_back(std::move(arg));
    options.env = {"PATH=/usr/bin:/bin"};
    return options;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Bounded wait for a file a child writes (the child's own pace, not a timing check).
std::string await_file(const std::filesystem::path& path) {
    for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // The writer may still be between creating and filling it.
    std::string text;
    for (int i = 0; i < 500 && (text = read_file(path)).empty(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return text;
}

bool has_children() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class ProcessTest : public ::testing::Test {
  protected:
    // Runs the loop until it has collected every child dropped so far (the loop then has
    // nothing left to do), within 5 s; whether no child of ours is left.
    bool collected_by_the_loop() {
        io.restart();
        io.run_for(5s);
        return !has_children();
    }

    // A child that sleeps, seized by a tracer of the test's own (which holds it for 5 s at
    // most), and its pid.
    struct TracedChild {
        ChildProcess child;
        pid_t pid;
        std::unique_ptr<test::Tracer> tracer;
    };
    std::optional<TracedChild> traced_sleeper() {
        auto child = ChildProcess::spawn(io.get_executor(), shell("exec sleep 100"));
        if (!child) {
            ADD_FAILURE() << child.error().message();
            return std::nullopt;
        }
        const pid_t pid = child->pid();
        auto tracer = std::make_unique<test::Tracer>(pid, 5s);
        if (tracer->error() != 0) {
            ADD_FAILURE() << "tracing needs CAP_SYS_PTRACE or a ptrace_scope of 0: "
                          << std::strerror(tracer->error());
            return std::nullopt;
        }
        return TracedChild{std::move(*child), pid, std::move(tracer)};
    }

    // Runs the loop for 1 s, or until it has nothing left to do; the CPU time its thread used.
    double busy_while_running_for_1s() {
        const double before = thread_cpu_seconds();
        io.restart();
        io.run_for(1s);
        return thread_cpu_seconds() - before;
    }

    SysResult<ExitStatus> run(const SpawnOptions& options) {
        io.restart();
        return test::run_async(io, [&]() -> asio::awaitable<SysResult<ExitStatus>> {
            auto child = ChildProcess::spawn(co_await asio::this_coro::executor, options);
            if (!child) co_return fail(child.error());
            co_return co_await child->wait();
        }());
    }

    asio::io_context io;
    test::TempDir dir;
};

TEST_F(ProcessTest, ReportsExitCodesAndSignals) {
    struct Case {
        std::string script;
        int code;
        int signal;
    };
    for (const Case& c : {Case{"exit 0", 0, 0}, Case{"exit 3", 3, 0}, Case{"exit 255", 255, 0},
                          Case{"kill -TERM $$", 0, SIGTERM}, Case{"kill -KILL $$", 0, SIGKILL}}) {
        auto status = run(shell(c.script));
        ASSERT_TRUE(status) << c.script << ": " << status.error().message();
        EXPECT_EQ(status->code, c.code) << c.script;
        EXPECT_EQ(status->signal, c.signal) << c.script;
    }
}

TEST_F(ProcessTest, ProgramThatCannotStartIsIoAndLeavesNoChild) {
    const auto not_executable = dir.path() / "plain-file";
    std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
    ::chmod(not_executable.c_str(), 0644);
    struct Case {
        std::string program;
        int error_number;
    };
    for (const Case& c :
         {Case{(dir.path() / "missing").string(), ENOENT}, Case{"no-such-program-anywhere", ENOENT},
          Case{not_executable.string(), EACCES}, Case{dir.path().string(), EACCES},
          Case{"", ENOENT}}) {
        // Every step the child takes before its exec, or none of them.
        for (bool all_options : {false, true}) {
            SpawnOptions options;
            options.program = c.program;
            options.env = {"PATH=/usr/bin:/bin"};
            options.stdin_pipe = all_options;
            options.new_process_group = all_options;
            options.parent_death_signal = all_options ? SIGKILL : 0;
            auto child = ChildProcess::spawn(io.get_executor(), options);
            ASSERT_FALSE(child) << c.program;
            EXPECT_EQ(child.error(), errno_code(c.error_number)) << c.program;
            EXPECT_TRUE(collected_by_the_loop()) << c.program;
        }
    }
}

// A name without a slash is looked up in our own PATH, not the child's, skipping directories
// where it is missing or may not be run; EACCES when it was found but never could be run.
TEST_F(ProcessTest, ProgramNameIsSearchedInOurOwnPath) {
    const auto denied = dir.path() / "denied";
    const auto allowed = dir.path() / "allowed";
    std::filesystem::create_directories(denied);
    std::filesystem::create_directories(allowed);
    const std::string script = "#!/bin/sh\necho \"$0\" > \"$1\"\n";
    std::ofstream(denied / "orvel-tool") << script;
    std::ofstream(allowed / "orvel-tool") << script;
    ::chmod((denied / "orvel-tool").c_str(), 0644);
    ::chmod((allowed / "orvel-tool").c_str(), 0755);
    const std::string missing = (dir.path() / "missing").string();
    const std::string saved_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    const auto out = dir.path() / "ran";
    struct Case {
        std::string path;
        int error_number;  // 0: runs the allowed one
    };
    for (const Case& c : {Case{missing + ":" + denied.string() + ":" + allowed.string(), 0},
                          Case{missing + ":" + denied.string(), EACCES}, Case{missing, ENOENT}}) {
        ::setenv("PATH", c.path.c_str(), 1);
        SpawnOptions options;
        options.program = "orvel-tool";
        options.args = {out.string()};
        options.env = {"PATH=" + allowed.string()};
        auto status = run(options);
        ::setenv("PATH", saved_path.c_str(), 1);
        if (c.error_number == 0) {
            ASSERT_TRUE(status) << c.path << ": " << status.error().message();
            EXPECT_EQ(status->code, 0);
            EXPECT_EQ(read_file(out), (allowed / "orvel-tool").string() + "\n");
        } else {
            ASSERT_FALSE(status) << c.path;
            EXPECT_EQ(status.error(), errno_code(c.error_number)) << c.path;
            EXPECT_TRUE(collected_by_the_loop()) << c.path;
        }
    }
}

// A process of the test's own stands between the test and the child, and is killed. The child
// started to die with its parent goes with it; any other runs on as an orphan.
TEST_F(ProcessTest, ChildStartedToDieWithItsParentEndsWhenTheParentIsKilled) {
    for (bool die_with_parent : {true, false}) {
        const auto out = dir.path() / (die_with_parent ? "dies" : "runs-on");
        SpawnOptions options = shell("echo $$ > \"$1\"; exec sleep 100", {out.string()});
        options.parent_death_signal = die_with_parent ? SIGKILL : 0;
        const pid_t parent = ::fork();
        ASSERT_GE(parent, 0);
        if (parent == 0) {
            asio::io_context parent_io;
            auto child = ChildProcess::spawn(parent_io.get_executor(), options);
            if (!child) ::_exit(1);
            for (;;)
                ::pause();
        }
        const std::string pid_text = await_file(out);
        ASSERT_EQ(::kill(parent, SIGKILL), 0);
        ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
        ASSERT_FALSE(pid_text.empty()) << "the child did not start";
        const pid_t child = std::stoi(pid_text);
        if (die_with_parent) {
            EXPECT_TRUE(test::process_ends(child));
        } else {
            EXPECT_EQ(::kill(child, 0), 0) << "the orphan was ended";
            ::kill(child, SIGKILL);
        }
    }
}

TEST_F(ProcessTest, ChildGetsExactlyTheGivenArgumentsAndEnvironment) {
    const auto out = dir.path() / "seen";
    SpawnOptions options = shell("cat /proc/$$/environ > \"$1\"; printf '|%s' \"$@\" >> \"$1\"",
                                 {out.string(), "", "two words", std::string("\xff\xfe raw", 6)});
    options.env = {"EMPTY=", "B=2", "PATH=/usr/bin:/bin"};
    auto status = run(options);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(read_file(out), std::string("EMPTY=\0B=2\0PATH=/usr/bin:/bin\0", 30) + "|" +
                                  out.string() + "||two words|\xff\xfe raw");
}

TEST_F(ProcessTest, StandardStreamsAreNullAndNothingElseIsInherited) {
    // A descriptor of ours without close-on-exec, as Asio leaves its sockets.
    int opened = ::open("/dev/null", O_RDONLY);
    const int leaked = 100;
    ASSERT_EQ(::dup2(opened, leaked), leaked);
    ::close(opened);
    // What this program ignores for itself goes back to its default; what the launcher chose
    // (SIGHUP ignored under nohup) is passed on.
    test::SignalDisposition pipe(SIGPIPE, SIG_DFL);
    test::SignalDisposition file_size(SIGXFSZ, SIG_DFL);
    test::SignalDisposition children(SIGCHLD, SIG_DFL);
    test::SignalDisposition hang_up(SIGHUP, SIG_IGN);
    set_own_signal_dispositions();
    const auto out = dir.path() / "fds";
    auto status = run(shell(
        // The signal state is read first and by the shell itself (it blocks signals while it
        // waits for a command); the descriptors before any redirection changes them.
        "s=''; while IFS= read -r l; do case $l in Sig*) s=\"$s $l\";; esac; done </proc/$$/status;"
        " a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); c=$(readlink /proc/$$/fd/2);"
        " d=$(ls /proc/$$/fd | tr '\\n' ' ');"
        " printf '%s\\n' \"$a\" \"$b\" \"$c\" \" $d\" $s > \"$1\"",
        {out.string()}));
    ::close(leaked);
    ASSERT_TRUE(status);
    std::istringstream lines(read_file(out));
    std::string line;
    for (int n = 0; n < 3; ++n) {
        std::getline(lines, line);
        EXPECT_EQ(line, "/dev/null") << "fd " << n;
    }
    // While a command substitution runs the shell holds one more descriptor of its own, but
    // never ours.
    std::getline(lines, line);
    EXPECT_EQ(line.find(" " + std::to_string(leaked) + " "), std::string::npos) << line;
    std::string ignored;
    std::string blocked;
    while (std::getline(lines, line)) {
        if (line.starts_with("SigIgn:")) std::getline(lines, ignored);
        if (line.starts_with("SigBlk:")) std::getline(lines, blocked);
    }
    const unsigned long long ignored_mask = std::stoull(ignored, nullptr, 16);
    EXPECT_EQ(ignored_mask & (1ULL << (SIGPIPE - 1)), 0U) << "SIGPIPE still ignored";
    EXPECT_EQ(ignored_mask & (1ULL << (SIGXFSZ - 1)), 0U) << "SIGXFSZ still ignored";
    EXPECT_NE(ignored_mask & (1ULL << (SIGHUP - 1)), 0U) << "the launcher's SIGHUP not passed on";
    EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0U);
}

TEST_F(ProcessTest, StdinPipeEndsWhenClosedAndNullStdinIsAtItsEnd) {
    const std::string script = "cat > /dev/null; exit 7";
    auto status = test::run_async(io, [&]() -> asio::awaitable<SysResult<ExitStatus>> {
        SpawnOptions options = shell(script);
        options.stdin_pipe = true;
        auto child = ChildProcess::spawn(co_await asio::this_coro::executor, options);
        if (!child) co_return fail(child.error());
        // Still running: cat waits on the open pipe.
        auto early = child->try_wait();
        EXPECT_TRUE(early && !*early);
        child->close_stdin();
        co_return co_await child->wait();
    }());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 7);

    auto null_stdin = run(shell(script));
    ASSERT_TRUE(null_stdin);
    EXPECT_EQ(null_stdin->code, 7);
}

TEST_F(ProcessTest, KillEndsTheChildAndTryWaitReapsIt) {
    test::run_async(io, [&]() -> asio::awaitable<void> {
        auto child = ChildProcess::spawn(co_await asio::this_coro::executor, shell("sleep 100"));
        EXPECT_TRUE(child);
        if (!child) co_return;
        const pid_t pid = child->pid();
        EXPECT_TRUE(child->kill());
        auto status = co_await child->wait();
        EXPECT_TRUE(status);
        EXPECT_TRUE(status && status->signal == SIGKILL);
        EXPECT_NE(::kill(pid, 0), 0) << "reaped, so the pid is gone";
        // A reaped child is neither signalled again nor waited for again.
        EXPECT_TRUE(child->kill());
        auto again = child->try_wait();
        EXPECT_TRUE(again && *again && (*again)->signal == SIGKILL);
    }());
}

TEST_F(ProcessTest, WaitingCanBeAbandonedAndResumed) {
    test::run_async(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto child = ChildProcess::spawn(ex, shell("sleep 100"));
        EXPECT_TRUE(child);
        if (!child) co_return;
        asio::steady_timer timer(ex, 20ms);
        auto first =
            co_await (child->wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        EXPECT_EQ(first.index(), 1U);
        EXPECT_TRUE(child->kill());
        auto status = co_await child->wait();
        EXPECT_TRUE(status && status->signal == SIGKILL);
    }());
}

TEST_F(ProcessTest, WaitSeesAnEndThatHappenedWhileNobodyWaited) {
    test::run_async(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto child = ChildProcess::spawn(ex, shell("exit 5"));
        EXPECT_TRUE(child);
        if (!child) co_return;
        // Let the loop see (and drop) the exit event before anyone waits.
        EXPECT_TRUE(test::process_ends(child->pid()));
        asio::steady_timer timer(ex, 20ms);
        co_await timer.async_wait(asio::use_awaitable);
        auto status = co_await child->wait();
        EXPECT_TRUE(status && status->code == 5);
    }());
}

TEST_F(ProcessTest, DroppingTheHandleKillsAndReaps) {
    pid_t pid = 0;
    {
        auto child = ChildProcess::spawn(io.get_executor(), shell("sleep 100"));
        ASSERT_TRUE(child);
        pid = child->pid();
        ChildProcess moved = std::move(*child);
        ChildProcess target = std::move(moved);
    }
    EXPECT_TRUE(test::process_ends(pid)) << "killed";
    // Reaped, by the handle or later by the loop: not even a zombie is left.
    EXPECT_TRUE(collected_by_the_loop());
    EXPECT_NE(::kill(pid, 0), 0);
}

// Once the loop has waited on a child, its exit watch is non-blocking; the handle dropped right
// after its SIGKILL must still wait for the dying child and collect it. A child takes a moment to
// die, so most of these drops find it still running.
TEST_F(ProcessTest, DroppingTheHandleAfterTheLoopWaitedOnItReaps) {
    for (int round = 0; round < 20; ++round) {
        pid_t pid = 0;
        test::run_async(io, [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto child = ChildProcess::spawn(ex, shell("sleep 100"));
            EXPECT_TRUE(child);
            if (!child) co_return;
            pid = child->pid();
            asio::steady_timer timer(ex, 1ms);
            auto first =
                co_await (child->wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            EXPECT_EQ(first.index(), 1U);
            // The handle is dropped here.
        }());
        io.restart();
        ASSERT_FALSE(has_children()) << "child " << pid << " left unreaped in round " << round;
    }
}

// A tracer can hold a killed child's end for as long as it likes. Dropping the handle neither
// waits for it nor leaves the loop spinning: the loop serves on, near idle, with the child's pid
// still reserved, and collects the child once the tracer lets go.
TEST_F(ProcessTest, DroppedChildHeldByATracerIsCollectedOnceTheTracerLetsGo) {
    auto traced = traced_sleeper();
    ASSERT_TRUE(traced);
    const pid_t pid = traced->pid;

    const auto dropped_at = std::chrono::steady_clock::now();
    { ChildProcess dropped = std::move(traced->child); }
    EXPECT_LT(std::chrono::steady_clock::now() - dropped_at, 1s) << "the drop waited";
    EXPECT_TRUE(test::process_ends(pid)) << "killed";

    bool served = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
            co_await timer.async_wait(asio::use_awaitable);
            served = true;
        },
        asio::detached);
    const double busy = busy_while_running_for_1s();
    EXPECT_TRUE(served);
    EXPECT_LT(busy, 0.2) << "the loop was busy for " << busy << " s of 1 s";
    EXPECT_EQ(::kill(pid, 0), 0) << "the pid is no longer reserved";

    traced->tracer->release();
    EXPECT_TRUE(collected_by_the_loop());
    EXPECT_NE(::kill(pid, 0), 0);
}

// A child that has ended counts as ended for whoever waits on it, even while a tracer holds its
// end and nobody else can collect it: the wait returns at once with the status unknown, and
// the loop does not spin on the exit watch that has fired. The pid stays reserved until the
// handle is dropped and the loop can collect the child.
TEST_F(ProcessTest, WaitForAChildHeldByATracerEndsWithTheStatusUnknown) {
    auto traced = traced_sleeper();
    ASSERT_TRUE(traced);
    ChildProcess& child = traced->child;
    const pid_t pid = traced->pid;
    ASSERT_TRUE(child.kill());

    std::optional<SysResult<ExitStatus>> waited;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { waited = co_await child.wait(); }, asio::detached);
    const double busy = busy_while_running_for_1s();
    ASSERT_TRUE(waited) << "still waiting after 1 s";
    ASSERT_TRUE(*waited) << waited->error().message();
    EXPECT_EQ((*waited)->code, -1);
    EXPECT_EQ((*waited)->signal, 0);
    EXPECT_LT(busy, 0.2) << "the loop was busy for " << busy << " s";
    // One notion of an end for both ways of asking.
    auto polled = child.try_wait();
    EXPECT_TRUE(polled && *polled && (*polled)->code == -1);
    EXPECT_EQ(::kill(pid, 0), 0) << "the pid is no longer reserved";

    traced->tracer->release();
    { ChildProcess dropped = std::move(child); }
    EXPECT_TRUE(collected_by_the_loop());
    EXPECT_NE(::kill(pid, 0), 0);
}

// With SIGCHLD ignored the kernel collects ended children itself; waits then fail with ECHILD,
// which means the child has ended, never that it still runs.
TEST_F(ProcessTest, ChildCollectedBySomebodyElseHasEnded) {
    test::SignalDisposition ignored(SIGCHLD, SIG_IGN);
    test::run_async(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto waited = ChildProcess::spawn(ex, shell("exit 3"));
        auto polled = ChildProcess::spawn(ex, shell("exit 3"));
        EXPECT_TRUE(waited && polled);
        if (!waited || !polled) co_return;
        auto status = co_await waited->wait();
        EXPECT_TRUE(status && status->code == -1 && status->signal == 0);
        EXPECT_TRUE(test::process_ends(polled->pid()));
        auto polled_status = polled->try_wait();
        EXPECT_TRUE(polled_status && *polled_status && (*polled_status)->code == -1);
    }());
}

TEST_F(ProcessTest, GroupLeaderTakesItsGroupAlongWhenKilledOrDropped) {
    for (int variant = 0; variant < 3; ++variant) {
        const auto out = dir.path() / ("member" + std::to_string(variant));
        SpawnOptions options = shell("sleep 100 & echo $! > \"$1\"; wait", {out.string()});
        options.new_process_group = true;
        pid_t member = 0;
        test::run_async(io, [&]() -> asio::awaitable<void> {
            auto child = ChildProcess::spawn(co_await asio::this_coro::executor, options);
            EXPECT_TRUE(child);
            if (!child) co_return;
            member = std::stoi(await_file(out));
            EXPECT_EQ(::getpgid(member), child->pid());
            if (variant == 0) {
                EXPECT_TRUE(child->kill());
                auto status = co_await child->wait();
                EXPECT_TRUE(status && status->signal == SIGKILL);
            } else if (variant == 1) {
                // The leader alone is killed from outside; reaping it sweeps the group.
                ::kill(child->pid(), SIGKILL);
                auto status = co_await child->wait();
                EXPECT_TRUE(status && status->signal == SIGKILL);
            }
            // variant 2: the handle is dropped here.
        }());
        io.restart();
        EXPECT_TRUE(test::process_ends(member)) << "variant " << variant;
    }
}

TEST_F(ProcessTest, WithoutAGroupOnlyTheChildIsKilled) {
    const auto out = dir.path() / "member";
    SpawnOptions options = shell("sleep 100 & echo $! > \"$1\"; wait", {out.string()});
    pid_t member = 0;
    test::run_async(io, [&]() -> asio::awaitable<void> {
        auto child = ChildProcess::spawn(co_await asio::this_coro::executor, options);
        EXPECT_TRUE(child);
        if (!child) co_return;
        member = std::stoi(await_file(out));
        EXPECT_EQ(::getpgid(member), ::getpgid(0));
        EXPECT_TRUE(child->kill());
        co_await child->wait();
    }());
    EXPECT_EQ(::kill(member, 0), 0) << "the grandchild is not ours to kill";
    ::kill(member, SIGKILL);
}

TEST(CurrentEnvironmentTest, HoldsTheProcessEnvironment) {
    ::setenv("ORVEL_PROCESS_TEST", "a=b", 1);
    auto env = current_environment();
    EXPECT_NE(std::find(env.begin(), env.end(), "ORVEL_PROCESS_TEST=a=b"), env.end());
    ::unsetenv("ORVEL_PROCESS_TEST");
}

}  // namespace
}  // namespace orvel
