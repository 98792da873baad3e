#pragma once
// Name resolution for the HTTP client: localhost names answered here, every other name by the
// system's resolver off the loop thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ai/error.hpp"

namespace orvel {

// Answers localhost names (trailing dots aside) itself with 127.0.0.1 then ::1, port 0, without
// asking the system; asks the system's resolver for any other name, off the calling thread.
// A failed lookup gives its error as Io. Safe to abandon: the wait ends at once and the system
// lookup, which cannot be interrupted, finishes on its own.
class EndpointResolver {
  public:
    boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve(
        std::string name) const;
};

namespace detail {

enum class LookupEnd : std::uint8_t { Done, TimedOut, Abandoned };

struct LookupResult {
    LookupEnd end = LookupEnd::Done;
    boost::system::error_code error;
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
};

// The resolver's rule, bounded by `deadline` (none: unbounded), as the connect step of the HTTP
// client needs it.
boost::asio::awaitable<LookupResult> resolve_until(
    std::string name, std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace detail

}  // namespace orvel
