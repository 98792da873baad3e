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
    {
        std::lock_guard guard(schedule().lock);
        schedule().pending = false;
        schedule().last = Clock::now();
    }
#if defined(__GLIBC__)
    // glibc gives back only the top of the main heap by itself, and only beyond a threshold that
    // grows with the largest block freed; malloc_trim releases every free page of every arena.
    boost::asio::post(blocking_pool(), [] { ::malloc_trim(0); });
#endif
}

boost::asio::awaitable<void> walk_heap_at(Clock::time_point at) {
    // Dropped with its loop before its time, it leaves the schedule free for the next request.
    struct Unless {
        bool walked = false;
        ~Unless() {
            if (walked) return;
            std::lock_guard guard(schedule().lock);
            schedule().pending = false;
        }
    } release;
    co_await sleep_until(at);
    release.walked = true;
    walk_heap();
}

}  // namespace

void return_free_memory(const boost::asio::any_io_executor& loop) {
    Clock::time_point due;
    {
        std::lock_guard guard(schedule().lock);
        if (schedule().pending) return;
        schedule().pending = true;
        due = schedule().last + k_memory_return_interval;
    }
    if (Clock::now() >= due) {
        walk_heap();
        return;
    }
    boost::asio::co_spawn(loop, walk_heap_at(due), boost::asio::detached);
}

}  // namespace orvel
