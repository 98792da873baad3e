#include "support/blocking.hpp"

namespace orvel {

boost::asio::thread_pool& blocking_pool() {
    // A model check holds one thread for its whole digest (seconds for a large model); the
    // others stay free for the short calls (status, opens, the registration file's writes).
    static boost::asio::thread_pool pool(3);
    return pool;
}

}  // namespace orvel
