#pragma once
// Waiting on several events at once, for the connection tasks and the worker.
//
// Asio's `a || b` ends on the first *successful* side and throws away the loser's result, which
// loses an item taken from a queue by the losing side. Here every side is a wait that takes
// nothing; after the wait the caller looks at what is ready and picks among the ready events at
// random, so no event is preferred and nothing is lost.

#include <chrono>
#include <cstddef>
#include <random>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvel {

// Runs each wait as its own coroutine and returns the index of the first one to finish. The
// others are cancelled and awaited before this returns, so each wait must honour cancellation
// promptly and must not consume anything (an item taken by a cancelled wait would be lost).
template <class... Waits>
boost::asio::awaitable<std::size_t> wait_any(boost::asio::awaitable<Waits>... waits) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto result =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(ex, std::move(waits), boost::asio::deferred)...)
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    co_return std::get<0>(result)[0];
}

// A uniformly chosen index below `count` (count > 0).
inline std::size_t pick_random(std::size_t count) {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
}

// Waits for the timer; an expiry and a cancellation both just return.
inline boost::asio::awaitable<void> wait_timer(boost::asio::steady_timer& timer) {
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Waits until cancelled.
inline boost::asio::awaitable<void> wait_forever() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace orvel
