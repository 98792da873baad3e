#include "support/blocking.hpp"

namespace orvel {

boost::asio::thread_pool& blocking_pool() {
    static boost::asio::thread_pool pool(2);
    return pool;
}

}  // namespace orvel
