#include "local/owner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/process.hpp"
#include "support/race.hpp"

namespace orvel::local {

namespace {

namespace asio = boost::asio;

// The engine sees only these variables, copied from our own environment when set (an empty
// value counts as set).
std::vector<std::string> engine_environment() {
    std::vector<std::string> env;
    for (const char* name : k_engine_env_allow_list) {
        if (const char* value = std::getenv(name)) {
            env.push_back(std::string(name) + "=" + value);
        }
    }
    return env;
}

// Completes when our stdin yields anything: a byte, its end or an error; what it yields does not
// matter. Read through the loop so that the process can end while the read is still pending.
asio::awaitable<void> stdin_event(asio::posix::stream_descriptor& input) {
    std::array<char, 1> byte{};
    co_await input.async_read_some(asio::buffer(byte), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<Result<ExitStatus>> engine_end(ChildProcess& engine) {
    co_return to_result(co_await engine.wait());
}

}  // namespace

asio::awaitable<Result<void>> run_engine_owner(std::string program, std::vector<std::string> args) {
    auto executor = co_await asio::this_coro::executor;
    SpawnOptions options;
    options.program = std::move(program);
    options.args = std::move(args);
    options.env = engine_environment();
    // The pipe below only helps while we live: if we are killed, the kernel kills the engine.
    // The signal follows the thread that starts the engine, and this coroutine runs on the
    // loop's thread, the process's main thread, which ends only with the process. An engine
    // installed set-group-ID or with file capabilities loses it at its exec, and then only we
    // can end it.
    options.parent_death_signal = SIGKILL;
    auto started = ChildProcess::spawn(executor, options);
    if (!started) co_return fail(AiError::from(started.error()));
    ChildProcess engine = std::move(*started);

    // A duplicate, so that the loop's non-blocking mode and its registration stay on a
    // descriptor of our own; if none can be made, stdin itself is read.
    int input_fd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    asio::posix::stream_descriptor input(executor);
    boost::system::error_code assign_error;
    input.assign(input_fd >= 0 ? input_fd : 0, assign_error);

    // A stdin that the loop cannot watch could never tell us to stop: it counts as an event at
    // once. Otherwise, when both are ready either may be taken (the race starts its sides in a
    // random order).
    if (!assign_error) {
        auto first = co_await race(engine_end(engine), stdin_event(input));
        if (first.index() == 0) {
            // The engine's own exit status is not passed on.
            auto& ended = std::get<0>(first);
            if (!ended) co_return fail(ended.error());
            co_return Result<void>();
        }
    }

    if (auto killed = engine.kill(); !killed) co_return fail(AiError::from(killed.error()));
    auto ended = co_await engine.wait();
    if (!ended) co_return fail(AiError::from(ended.error()));
    co_return Result<void>();
}

}  // namespace orvel::local
