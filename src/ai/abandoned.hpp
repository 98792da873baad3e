#pragma once
// For the coroutines of the HTTP client: has our caller abandoned us?

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

// True once our caller has abandoned the operation. Asio would then throw from any further
// co_await (throw_if_cancelled), so each step checks first and ends the exchange with an error
// that nobody will see, instead of an exception.
#define ORVEL_HTTP_ABANDONED                                              \
    ((co_await boost::asio::this_coro::cancellation_state).cancelled() != \
     boost::asio::cancellation_type::none)
