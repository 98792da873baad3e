#pragma once
// The pool for blocking work (file status, opens, reads, flushes, renames). Work posted here runs
// on a pool thread; the awaiting coroutine resumes on its own executor, so the loop thread never
// blocks on the file system.

#include <stop_token>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvel {

// The process-wide pool, created on first use. Small on purpose: it mostly waits on the kernel.
boost::asio::thread_pool& blocking_pool();

// Runs f() on the blocking pool and yields its result. Not cancellable: an abandoning caller
// waits for the one call in flight (each call is kept short, e.g. one 128 KiB read).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
    using R = std::invoke_result_t<F&>;
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
        [](auto handler, F fn) {
            auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
            boost::asio::post(blocking_pool(), [fn = std::move(fn), handler = std::move(handler),
                                                work = std::move(work)]() mutable {
                R result = fn();
                auto ex = work.get_executor();
                boost::asio::post(
                    ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                        std::move(handler)(std::move(result));
                    });
            });
        },
        boost::asio::use_awaitable, std::move(f));
}

// Runs f(stop) on the blocking pool and yields its result, for work too long to be left to run
// when its caller is abandoned. A cancellation of the awaiting operation (any type) requests
// `stop`; f must then return soon, and it is still waited for: the caller resumes only once f
// has returned and released what it used.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, std::stop_token>> run_blocking_stoppable(F f) {
    using R = std::invoke_result_t<F&, std::stop_token>;
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
        [](auto handler, F fn) {
            std::stop_source stop;
            // The slot is emitted and cleared on the handler's executor only, so the stop request
            // and the clearing below cannot overlap; stop_source itself is thread-safe.
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign(
                    [stop](boost::asio::cancellation_type_t) mutable { stop.request_stop(); });
            }
            auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
            boost::asio::post(blocking_pool(), [fn = std::move(fn), token = stop.get_token(), slot,
                                                handler = std::move(handler),
                                                work = std::move(work)]() mutable {
                R result = fn(std::move(token));
                auto ex = work.get_executor();
                boost::asio::post(
                    ex, [slot, handler = std::move(handler), result = std::move(result)]() mutable {
                        if (slot.is_connected()) slot.clear();
                        std::move(handler)(std::move(result));
                    });
            });
        },
        boost::asio::use_awaitable, std::move(f));
}

}  // namespace orvel
