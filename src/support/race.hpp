#pragma once
// Races and time limits: the one way the event loop's tasks wait for the first of several
// events.
//
// Asio's `a || b` ends on the first side to *succeed*: a side that throws does not end it, the
// other is awaited instead. race() ends on the first side to complete, whatever it completes
// with. Like `||` it cancels the other sides and waits until they have ended, so every raced
// operation must honour cancellation promptly, and a wait that takes something (an item from a
// queue) must not be raced: the item would be lost with the loser. Sides that only learn that
// something is ready are raced, and the caller then looks at what is ready and takes it.

#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvel {

// A uniformly chosen index below `count` (count > 0).
inline std::size_t pick_random(std::size_t count) {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
}

namespace race_detail {

template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Runs one side and keeps what it completes with in its own slot.
template <std::size_t I, class Outcome, class T>
boost::asio::awaitable<void> run_side(boost::asio::awaitable<T> side,
                                      std::optional<Outcome>& slot) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(side);
        slot.emplace(std::in_place_index<I>);
    } else {
        slot.emplace(std::in_place_index<I>, co_await std::move(side));
    }
}

template <class Outcome, class... T, std::size_t... I>
boost::asio::awaitable<Outcome> race(std::index_sequence<I...>,
                                     boost::asio::awaitable<T>... sides) {
    constexpr std::size_t count = sizeof...(T);
    auto ex = co_await boost::asio::this_coro::executor;
    std::array<std::optional<Outcome>, count> outcomes;
    std::array<boost::asio::awaitable<void>, count> runs{
        run_side<I, Outcome>(std::move(sides), outcomes[I])...};

    // The sides start in a random order: a side whose event is already there completes in the
    // order it was started, so when several are ready at once, none is preferred.
    std::array<std::size_t, count> order{I...};
    for (std::size_t i = count - 1; i > 0; --i)
        std::swap(order[i], order[pick_random(i + 1)]);
    using Operation =
        decltype(boost::asio::co_spawn(ex, std::move(runs[0]), boost::asio::deferred));
    std::vector<Operation> operations;
    operations.reserve(count);
    for (std::size_t side : order)
        operations.push_back(
            boost::asio::co_spawn(ex, std::move(runs[side]), boost::asio::deferred));

    auto [completed, failures] =
        co_await boost::asio::experimental::make_parallel_group(std::move(operations))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    const std::size_t first = completed[0];
    // What the losers ended with (their cancellation) is of no interest.
    if (failures[first]) std::rethrow_exception(failures[first]);
    co_return std::move(*outcomes[order[first]]);
}

}  // namespace race_detail

// Runs each side as its own coroutine until one completes; cancels the others and waits for
// them to end. Returns which side completed first (the variant's index) with what it completed
// with; a void side gives std::monostate. The first side's exception is rethrown. Sides may
// refer to the caller's objects: all have ended when this returns.
template <class... T>
boost::asio::awaitable<std::variant<race_detail::Value<T>...>> race(
    boost::asio::awaitable<T>... sides) {
    static_assert(sizeof...(T) >= 2);
    co_return co_await race_detail::race<std::variant<race_detail::Value<T>...>>(
        std::index_sequence_for<T...>{}, std::move(sides)...);
}

// Returns when `at` has passed, or at once when cancelled (without throwing), so that it can
// lose a race. time_point::max() waits until cancelled.
inline boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point at) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, at);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace orvel
