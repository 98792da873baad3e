#include "support/memory.hpp"

#include <cstdlib>  // defines __GLIBC__ on glibc
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "support/blocking.hpp"
#include "support/race.hpp"

namespace orvel {

namespace {

using Clock = std::chrono::steady_clock;

// When the heap was last walked and whether a walk is already on its way. Process-wide, as the
// heap is; the lock only matters where several loops run in one process (tests).
struct ReturnSchedule {
    std::mutex lock;
    Clock::time_point last{};
    bool pending = false;
};

ReturnSchedule& schedule() {
    static ReturnSchedule instance;
    return instance;
}

void walk_heap() {
#if defined(__GLIBC__)
    // glibc gives back only the top of the main heap by itself, and only beyond a threshold that
    // grows with the largest block freed; malloc_trim releases every free page of every arena.
    boost::asio::post(blocking_pool(), [] { ::malloc_trim(0); });
#endif
}

boost::asio::awaitable<void> walk_heap_at(Clock::time_point at) {
    // However this ends (its walk, or dropped with its loop before its time), the schedule is
    // free for the next request.
    struct ClearPending {
        ~ClearPending() {
            std::lock_guard guard(schedule().lock);
            schedule().pending = false;
        }
    } clear_pending;
    co_await sleep_until(at);
    {
        std::lock_guard guard(schedule().lock);
        schedule().last = Clock::now();
    }
    walk_heap();
}

}  // namespace

void return_free_memory(const boost::asio::any_io_executor& loop) {
    Clock::time_point due;
    bool put_off = false;
    {
        std::lock_guard guard(schedule().lock);
        if (schedule().pending) return;
        const auto now = Clock::now();
        due = schedule().last + k_memory_return_interval;
        put_off = now < due;
        schedule().pending = put_off;
        if (!put_off) schedule().last = now;
    }
    if (put_off) {
        boost::asio::co_spawn(loop, walk_heap_at(due), boost::asio::detached);
    } else {
        walk_heap();
    }
}

}  // namespace orvel
