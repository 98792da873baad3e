#pragma once
// Runs one coroutine to its end on a fresh io_context, bounded in time.

#include <chrono>
#include <optional>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvel::test {

template <class T>
T run_async(boost::asio::io_context& io, boost::asio::awaitable<T> task,
            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result.emplace(std::move(value));
    });
    io.run_for(limit);
    if (failure) std::rethrow_exception(failure);
    if (!result) throw std::runtime_error("async test did not finish in time");
    return std::move(*result);
}

inline void run_async(boost::asio::io_context& io, boost::asio::awaitable<void> task,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    bool done = false;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    io.run_for(limit);
    if (failure) std::rethrow_exception(failure);
    if (!done) throw std::runtime_error("async test did not finish in time");
}

// Lets every handler that is ready now, and the chains they start, run: yields to the loop
// `turns` times.
inline boost::asio::awaitable<void> settle(int turns = 50) {
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < turns; ++i)
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

}  // namespace orvel::test
