/*
 * Tests race, which runs its awaitables side by side and yields a std::variant whose index names
 * the first to finish, with std::monostate for a void side, along with sleep_until and
 * pick_random. The helper coroutines supply each kind of side: one that finishes after a delay,
 * one that is ready at once, one that throws after a delay, and one that only ends by cancellation
 * and records through EndFlag that its frame was destroyed. The tests check the winner's value,
 * that the losers have ended when race returns, how winners' and losers' exceptions are treated,
 * that no side is preferred, and how cancelling the race spreads to its sides.
 */
#include "support/race.hpp"

#include <chrono>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/run_async.hpp"

namespace orvel {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Records that it ended, however it ended.
struct EndFlag {
    bool& ended;
    // The destructor runs when the coroutine frame is destroyed, so the flag is set whether the
    // coroutine returned, threw or was torn down while suspended.
    ~EndFlag() { ended = true; }
};

awaitable<int> after(std::chrono::milliseconds delay, int value) {
    co_await sleep_until(Clock::now() + delay);
    co_return value;
}

// Waits until cancelled, then throws as a cancelled Asio wait does.
awaitable<std::string> until_cancelled(bool& ended) {
    EndFlag flag{ended};
    // A timer at the largest time point does not expire, so cancellation is the only way out of
    // the wait below.
    asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
    co_await timer.async_wait(use_awaitable);
    co_return "never";
}

awaitable<int> ready_now(int value) {
    co_return value;
}

awaitable<int> fails_after(std::chrono::milliseconds delay) {
    co_await sleep_until(Clock::now() + delay);
    throw std::runtime_error("side failed");
}

TEST(Race, FirstToCompleteWinsAndTheOthersHaveEndedOnReturn) {
    asio::io_context io;
    bool loser_ended = false;
    auto first = test::run_async(io, [&]() -> awaitable<std::variant<std::string, int>> {
        // Side 0 is until_cancelled and side 1 finishes after 10ms, so the variant should hold
        // index 1 with 7; checking loser_ended here, before returning, shows race waited for the
        // loser to end.
        auto outcome = co_await race(until_cancelled(loser_ended), after(10ms, 7));
        EXPECT_TRUE(loser_ended);
        co_return outcome;
    }());
    ASSERT_EQ(first.index(), 1u);
    EXPECT_EQ(std::get<1>(first), 7);
}

TEST(Race, VoidSidesGiveMonostateAndTheIndexOfTheFirst) {
    asio::io_context io;
    auto first = test::run_async(io, [&]() -> awaitable<std::size_t> {
        // Only side 1 has a finite deadline, so it wins, and since all sides are void the
        // variant's index alone carries the result.
        auto outcome =
            co_await race(sleep_until(Clock::time_point::max()), sleep_until(Clock::now() + 10ms),
                          sleep_until(Clock::time_point::max()));
        co_return outcome.index();
    }());
    EXPECT_EQ(first, 1u);
}

// Unlike Asio's `a || b`, a side that fails first ends the race: its exception reaches the
// caller, and the other side is not waited for.
TEST(Race, SideThatThrowsFirstEndsTheRaceWithItsException) {
    asio::io_context io;
    bool loser_ended = false;
    EXPECT_THROW(test::run_async(io,
                                 [&]() -> awaitable<void> {
                                     // fails_after throws at 10ms while the other side is still
                                     // waiting, so run_async rethrows that runtime_error.
                                     co_await race(fails_after(10ms), until_cancelled(loser_ended));
                                 }()),
                 std::runtime_error);
    EXPECT_TRUE(loser_ended);
}

// A loser's own failure, such as the exception of its cancelled wait, is not the race's.
TEST(Race, LoserExceptionsAreDropped) {
    asio::io_context io;
    bool loser_ended = false;
    auto first = test::run_async(io, [&]() -> awaitable<std::variant<int, std::string>> {
        co_return co_await race(after(10ms, 3), until_cancelled(loser_ended));
    }());
    // after wins; the operation_aborted error the cancelled loser throws is dropped rather than
    // rethrown.
    EXPECT_EQ(first.index(), 0u);
    EXPECT_TRUE(loser_ended);
}

// When several sides are ready at once, none is preferred: each of them wins some races.
TEST(Race, SidesReadyAtOnceEachWinSometimes) {
    asio::io_context io;
    std::set<std::size_t> winners;
    test::run_async(io, [&]() -> awaitable<void> {
        // Up to 200 races, stopping as soon as each of the three indices has won at least once.
        for (int i = 0; i < 200 && winners.size() < 3; ++i) {
            auto outcome = co_await race(ready_now(0), ready_now(1), ready_now(2));
            winners.insert(outcome.index());
        }
    }());
    EXPECT_EQ(winners, std::set<std::size_t>({0, 1, 2}));
}

TEST(Race, CancellingTheRaceCancelsEverySide) {
    asio::io_context io;
    bool first_ended = false;
    bool second_ended = false;
    asio::cancellation_signal cancel;
    std::optional<std::exception_ptr> outcome;
    // The race runs detached with its own cancellation slot, and the handler stores the exception
    // pointer it ends with.
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            co_await race(until_cancelled(first_ended), until_cancelled(second_ended));
        },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { outcome = e; }));
    test::run_async(io, [&]() -> awaitable<void> {
        co_await sleep_until(Clock::now() + 10ms);
        EXPECT_FALSE(outcome.has_value());
        // After 10ms the race is still pending; the terminal signal reaches both waiting sides.
        cancel.emit(asio::cancellation_type::terminal);
        co_await test::settle();
    }());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(*outcome) << "the cancelled side's exception ends the race";
    EXPECT_TRUE(first_ended);
    EXPECT_TRUE(second_ended);
}

TEST(Race, SleepUntilReturnsAtItsTimeOrWhenCancelledWithoutThrowing) {
    asio::io_context io;
    const auto start = Clock::now();
    // run_async drives sleep_until to completion, so the elapsed time must reach the deadline.
    test::run_async(io, sleep_until(start + 20ms));
    EXPECT_GE(Clock::now() - start, 20ms);

    asio::cancellation_signal cancel;
    bool done = false;
    asio::co_spawn(io, sleep_until(Clock::time_point::max()),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                       EXPECT_FALSE(e);
                       done = true;
                   }));
    // The earlier run_async ran the io_context until it stopped, so it must be restarted before
    // running again.
    io.restart();
    test::run_async(io, [&]() -> awaitable<void> {
        // Yielding once lets the spawned sleep start its wait before the signal is emitted.
        co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
        cancel.emit(asio::cancellation_type::terminal);
        co_await test::settle();
    }());
    EXPECT_TRUE(done);
}

TEST(Race, PickRandomStaysBelowItsCountAndReachesEveryIndex) {
    std::set<std::size_t> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::size_t pick = pick_random(4);
        ASSERT_LT(pick, 4u);
        seen.insert(pick);
    }
    // 1000 draws below 4 must hit each of the four values; pick_random(1) has only index 0 to
    // return.
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(pick_random(1), 0u);
}

}  // namespace
}  // namespace orvel
