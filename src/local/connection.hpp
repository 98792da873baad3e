#pragma once
// Connection handling: one request frame per connection, answered by a reply of its own or by
// the replies of the job it queues.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "local/job.hpp"
#include "local/registration.hpp"

namespace orvel::local {

inline constexpr std::size_t k_max_connections = 32;

// One of the connection slots; gives its slot back when destroyed.
class ConnectionPermit {
  public:
    explicit ConnectionPermit(std::shared_ptr<std::size_t> available)
        : m_available(std::move(available)) {}
    ConnectionPermit(ConnectionPermit&&) noexcept = default;
    ConnectionPermit& operator=(ConnectionPermit&&) noexcept = default;
    ~ConnectionPermit() {
        if (m_available) ++*m_available;
    }

    // A permit when one is free, without waiting.
    static std::optional<ConnectionPermit> try_acquire(
        const std::shared_ptr<std::size_t>& available) {
        if (*available == 0) return std::nullopt;
        --*available;
        return ConnectionPermit(available);
    }

  private:
    std::shared_ptr<std::size_t> m_available;
};

// Serves one connection: one request frame, then one reply of its own or the job's replies.
boost::asio::awaitable<void> handle_connection(boost::asio::ip::tcp::socket socket,
                                               ConnectionPermit permit, JobSender jobs,
                                               std::shared_ptr<const Registration> registration);

// Byte equality, constant time for texts of equal length.
bool token_matches(std::string_view presented, std::string_view expected);

}  // namespace orvel::local
