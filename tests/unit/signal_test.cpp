/*
 * Tests Signal, which lets coroutines wait on an executor until a condition holds: wait_until
 * checks the condition first, and each notify wakes the pending waits to check it again, so a wait
 * whose condition is still false goes back to sleep. A wait ends with true once its condition
 * holds, or with false and no exception when cancelled.
 */
#include "support/signal.hpp"

#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/run_async.hpp"

namespace orvel {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using test::settle;

TEST(Signal, ReadyConditionReturnsAtOnce) {
    asio::io_context io;
    Signal signal(io.get_executor());
    // The condition already holds, so the wait completes without any notify.
    EXPECT_TRUE(test::run_async(io, signal.wait_until([] { return true; })));
}

TEST(Signal, NotifyWakesEveryWaiterWhoseConditionHolds) {
    asio::io_context io;
    Signal signal(io.get_executor());
    int level = 0;
    std::vector<int> woken;
    // Three waits need level 1, 2 and 2, and each handler records its need when woken with the
    // condition true.
    for (int need : {1, 2, 2}) {
        asio::co_spawn(io, signal.wait_until([&level, need] { return level >= need; }),
                       [&woken, need](std::exception_ptr e, bool ready) {
                           EXPECT_FALSE(e);
                           EXPECT_TRUE(ready);
                           woken.push_back(need);
                       });
    }
    test::run_async(io, [&]() -> awaitable<void> {
        co_await settle();
        EXPECT_TRUE(woken.empty());
        // A notify with no change wakes the waits, which sleep again.
        signal.notify();
        co_await settle();
        EXPECT_TRUE(woken.empty());
        level = 1;
        signal.notify();
        co_await settle();
        EXPECT_EQ(woken, std::vector<int>({1}));
        // Raising the level to 2 lets one notify wake both remaining waits.
        level = 2;
        signal.notify();
        co_await settle();
        EXPECT_EQ(woken, std::vector<int>({1, 2, 2}));
    }());
}

TEST(Signal, CancelledWaitReturnsFalseWithoutThrowing) {
    asio::io_context io;
    Signal signal(io.get_executor());
    asio::cancellation_signal cancel;
    std::optional<bool> outcome;
    asio::co_spawn(
        io, signal.wait_until([] { return false; }),
        asio::bind_cancellation_slot(cancel.slot(), [&outcome](std::exception_ptr e, bool ready) {
            EXPECT_FALSE(e);
            outcome = ready;
        }));
    test::run_async(io, [&]() -> awaitable<void> {
        co_await settle();
        EXPECT_FALSE(outcome.has_value());
        cancel.emit(asio::cancellation_type::terminal);
        co_await settle();
        EXPECT_EQ(outcome, false);
    }());
}

}  // namespace
}  // namespace orvel
