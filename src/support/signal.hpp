#pragma once
// The one wake-up type of the event loop's tasks: a task waits until a condition of its own
// holds, and whoever changes that condition calls notify(). Used from the loop thread only.
//
// Built on a timer that never expires: notify() cancels the waits in progress, which wakes
// them. A notify() with nobody waiting is not remembered; the condition is, because every wait
// tests it before it sleeps.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvel {

class Signal {
  public:
    explicit Signal(const boost::asio::any_io_executor& ex)
        : m_timer(ex, boost::asio::steady_timer::time_point::max()) {}
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // Wakes every wait in progress; each tests its condition again.
    void notify() { m_timer.cancel(); }

    // True once `ready()` holds: it is tested at once and after every notify(). False when the
    // waiting coroutine is cancelled (before or during the wait). Never throws for a
    // cancellation: it is read from the coroutine's cancellation state, because co_await on an
    // operation in a cancelled coroutine throws. Safe to abandon.
    template <class Ready>
    boost::asio::awaitable<bool> wait_until(Ready ready) {
        auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        for (;;) {
            if (ready()) co_return true;
            if (cancellation.cancelled() != boost::asio::cancellation_type::none) co_return false;
            co_await m_timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
    }

  private:
    boost::asio::steady_timer m_timer;  // never expires; cancelled to wake the waits
};

}  // namespace orvel
