/*
 * Exercises the queue that make_queue builds as a Sender and Receiver pair over one shared buffer,
 * run on an io_context. The non-blocking try_send and try_receive return the item or an unexpected
 * SendError or ReceiveError, and the tests pin which error each state gives: Full or Closed for a
 * sender, Empty or Closed for the receiver. Sender handles can be copied, moved, assigned and
 * reset, and the receiver counts as closed only once none is left. The coroutine waits receive,
 * wait_nonempty and wait_closed are checked for waking on a send or on closing, and for ending
 * without an exception or a taken item when cancelled.
 */
#include "support/queue.hpp"

#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/test_support.hpp"

namespace orvel {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

using test::settle;

TEST(Queue, TrySendTellsFullFromClosed) {
    asio::io_context io;
    auto [tx, rx] = make_queue<int>(io.get_executor(), 2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    // With a capacity of 2 the third item finds the buffer full; the receiver still exists, so the
    // queue is not closed.
    EXPECT_EQ(tx.try_send(3), std::unexpected(SendError::Full));
    EXPECT_FALSE(tx.is_closed());
    rx.close();
    // A gone receiver is Closed even while the buffer is full; the buffer is dropped.
    EXPECT_EQ(tx.try_send(4), std::unexpected(SendError::Closed));
    EXPECT_TRUE(tx.is_closed());
    // Once closed, the receiver gets Closed at once instead of the items 1 and 2 sent earlier.
    EXPECT_EQ(rx.try_receive(), std::unexpected(ReceiveError::Closed));
}

TEST(Queue, ClosedForReceiverOnlyWhenEverySenderIsGone) {
    asio::io_context io;
    auto [tx, rx] = make_queue<int>(io.get_executor());
    // A live sender with nothing buffered gives Empty, not Closed.
    EXPECT_EQ(rx.try_receive(), std::unexpected(ReceiveError::Empty));
    {
        Sender<int> copy = tx;
        Sender<int> moved = std::move(copy);  // the moved-from copy no longer counts
        tx.try_send(7);
        // After this reset only moved holds the queue: copy handed its place to moved, and tx has
        // let go.
        tx.reset();
        EXPECT_FALSE(rx.is_closed());
        EXPECT_EQ(rx.try_receive(), 7);
        EXPECT_EQ(rx.try_receive(), std::unexpected(ReceiveError::Empty));
        // moved is the last sender, and it leaves the scope right after this send.
        moved.try_send(8);
    }
    // Buffered items outlive their senders.
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx.try_receive(), 8);
    EXPECT_EQ(rx.try_receive(), std::unexpected(ReceiveError::Closed));
}

TEST(Queue, AssignedSenderReleasesItsOldQueue) {
    asio::io_context io;
    auto [tx1, rx1] = make_queue<int>(io.get_executor());
    auto [tx2, rx2] = make_queue<int>(io.get_executor());
    // Assignment drops tx1's hold on the first queue, which had no other sender, and makes tx1 a
    // second sender of the second queue.
    tx1 = tx2;
    EXPECT_TRUE(rx1.is_closed());
    EXPECT_FALSE(rx2.is_closed());
    tx2.reset();
    // tx1 still holds the second queue, so one reset is not enough to close it.
    EXPECT_FALSE(rx2.is_closed());
    tx1.reset();
    EXPECT_TRUE(rx2.is_closed());
}

TEST(Queue, DroppingTheReceiverDropsBufferedItemsAndWakesWaitClosed) {
    asio::io_context io;
    test::run_async(io, []() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = make_queue<std::shared_ptr<int>>(ex);
        auto item = std::make_shared<int>(1);
        // After the move into the queue, the buffer holds the only strong reference, so the
        // weak_ptr shows when the item is freed.
        std::weak_ptr<int> watch = item;
        tx.try_send(std::move(item));

        bool closed_seen = false;
        asio::co_spawn(
            ex,
            [](Sender<std::shared_ptr<int>> sender, bool& seen) -> awaitable<void> {
                co_await sender.wait_closed();
                seen = true;
            }(tx, closed_seen),
            asio::detached);
        co_await settle();
        EXPECT_FALSE(closed_seen);
        { auto gone = std::move(rx); }
        co_await settle();
        EXPECT_TRUE(closed_seen);
        // The buffered pointer was released together with the receiver.
        EXPECT_TRUE(watch.expired());
        EXPECT_TRUE(tx.is_closed());
    }());
}

TEST(Queue, ReceiveDeliversInOrderThenEndsAfterTheLastSender) {
    asio::io_context io;
    test::run_async(io, []() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = make_queue<std::string>(ex);
        // The producer takes the only sender by value, so the sender ends with the producer's
        // coroutine, and that ending is what closes the queue.
        asio::co_spawn(
            ex,
            [](Sender<std::string> sender) -> awaitable<void> {
                for (const char* text : {"a", "b", "c"}) {
                    sender.try_send(text);
                    // Settling between sends lets the receiver wake once per item rather than find
                    // all three buffered at once.
                    co_await settle();
                }
            }(std::move(tx)),
            asio::detached);
        std::string got;
        // receive yields an empty optional once every sender is gone and the buffer is drained,
        // which ends the loop; got equal to abc shows first-in first-out order.
        while (auto item = co_await rx.receive())
            got += *item;
        EXPECT_EQ(got, "abc");
    }());
}

TEST(Queue, WaitNonemptyTakesNothing) {
    asio::io_context io;
    test::run_async(io, []() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = make_queue<int>(ex);
        asio::co_spawn(
            ex,
            [](Sender<int> sender) -> awaitable<void> {
                co_await settle();
                sender.try_send(5);
            }(tx),
            asio::detached);
        co_await rx.wait_nonempty();
        // wait_nonempty returned with the item still in the buffer.
        EXPECT_EQ(rx.size(), 1u);
        EXPECT_EQ(rx.try_receive(), 5);
        // The producer's copy of tx ended with its coroutine, so this reset drops the last sender.
        tx.reset();
        co_await rx.wait_nonempty();  // returns at once: every sender is gone
        EXPECT_TRUE(rx.is_closed());
    }());
}

// A wait abandoned by a race must end quietly: a cancelled receive returns nullopt (it used to
// throw operation_aborted) and leaves a later item in the queue.
TEST(Queue, CancelledWaitsReturnWithoutThrowingOrTaking) {
    asio::io_context io;
    test::run_async(io, []() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = make_queue<int>(ex);
        auto [tx2, rx2] = make_queue<int>(ex);
        asio::steady_timer timer(ex, std::chrono::milliseconds(1));
        // The binding yields the completion order, then each operation's results in argument
        // order: an exception pointer and the optional item for receive, an exception pointer for
        // each void wait, and the timer's error code.
        auto [order, receive_error, received, closed_error, wait_error, timer_error] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(ex, rx.receive(), asio::deferred),
                asio::co_spawn(ex, tx2.wait_closed(), asio::deferred),
                asio::co_spawn(ex, rx.wait_nonempty(), asio::deferred),
                timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), use_awaitable);
        // Index 3 is the timer: under wait_for_one its finishing after one millisecond cancels the
        // three queue waits, which had nothing to wake them.
        EXPECT_EQ(order[0], 3u);
        EXPECT_EQ(receive_error, nullptr);
        EXPECT_EQ(received, std::nullopt);
        EXPECT_EQ(closed_error, nullptr);
        EXPECT_EQ(wait_error, nullptr);
        EXPECT_FALSE(timer_error);
        // The queue still works after the cancelled waits: the item sent now is there for
        // try_receive.
        tx.try_send(9);
        EXPECT_EQ(rx.try_receive(), 9);
        // Cancelling wait_closed on tx2 leaves that sender, and so its queue, open.
        EXPECT_FALSE(tx2.is_closed());
    }());
}

// An item sent in the same instant as the cancellation is either delivered or left queued.
TEST(Queue, ItemSentAsReceiveIsCancelledIsNotLost) {
    asio::io_context io;
    auto [tx, rx] = make_queue<int>(io.get_executor());
    asio::cancellation_signal cancel;
    // The outer optional records whether the completion handler ran at all; the inner one is what
    // receive returned.
    std::optional<std::optional<int>> got;
    asio::co_spawn(io, rx.receive(),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [&](std::exception_ptr e, std::optional<int> value) {
                           EXPECT_EQ(e, nullptr);
                           got = value;
                       }));
    // poll runs the spawned receive until it suspends on the empty queue.
    io.poll();
    // Sending and cancelling in one handler puts the wakeup and the cancellation in flight
    // together, so either may win.
    asio::post(io, [&] {
        tx.try_send(3);
        cancel.emit(asio::cancellation_type::terminal);
    });
    // run_for caps the wait at five seconds in case no completion arrives.
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(got.has_value());
    // Either outcome keeps the item exactly once: delivered and gone from the buffer, or not
    // delivered and still queued.
    if (*got) {
        EXPECT_EQ(**got, 3);
        EXPECT_EQ(rx.size(), 0u);
    } else {
        EXPECT_EQ(rx.try_receive(), 3);
    }
}

}  // namespace
}  // namespace orvel
