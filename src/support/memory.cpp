#include "support/memory.hpp"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <boost/asio/post.hpp>

#include "support/blocking.hpp"

namespace orvel {

void return_free_memory() {
#if defined(__GLIBC__)
    // glibc gives back only the top of the main heap by itself, and only beyond a threshold that
    // grows with the largest block freed; malloc_trim releases every free page of every arena.
    boost::asio::post(blocking_pool(), [] { ::malloc_trim(0); });
#endif
}

}  // namespace orvel
