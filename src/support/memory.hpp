#pragma once
// Memory handed back to the system. The heap keeps the pages that a burst of large requests
// freed, for the next burst; a background program that then sits idle should not hold them.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>

namespace orvel {

// How often at most the heap is walked to give its free pages back.
inline constexpr std::chrono::milliseconds k_memory_return_interval{1000};

// Returns the heap's free pages to the system, at most once per k_memory_return_interval: asked
// again sooner, the return is put off until the interval has passed (one at a time), so that a
// steady stream of requests each ending in a quiet moment costs one walk a second. The walk runs
// on the blocking pool (it takes milliseconds on a large heap); a put-off return waits on
// `loop`, and is dropped with it. Returns at once. Does nothing where the C library offers no
// such call.
void return_free_memory(const boost::asio::any_io_executor& loop);

}  // namespace orvel
