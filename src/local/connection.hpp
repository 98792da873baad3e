#pragma once
// Connection handling: one request frame per connection, answered by a reply of its own or by
// the replies of the job it queues.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "local/job.hpp"
#include "local/registration.hpp"
#include "support/memory.hpp"

namespace orvel::local {

inline constexpr std::size_t k_max_connections = 32;

// The connection slots of one server: how many are free, and the loop they are used on.
struct ConnectionSlots {
    explicit ConnectionSlots(boost::asio::any_io_executor executor) : loop(std::move(executor)) {}
    std::size_t available = k_max_connections;
    boost::asio::any_io_executor loop;
};

// One of the connection slots; gives its slot back when destroyed.
class ConnectionPermit {
  public:
    explicit ConnectionPermit(std::shared_ptr<ConnectionSlots> slots) : m_slots(std::move(slots)) {}
    ConnectionPermit(ConnectionPermit&&) noexcept = default;
    ConnectionPermit& operator=(ConnectionPermit&&) noexcept = default;
    ~ConnectionPermit() {
        if (!m_slots) return;
        // The last open connection has closed: the server has fallen quiet, and what a burst of
        // large frames left on the heap goes back. A job still running has its client's
        // connection open, so none runs now but one being abandoned.
        if (++m_slots->available == k_max_connections) return_free_memory(m_slots->loop);
    }

    // A permit when one is free, without waiting.
    static std::optional<ConnectionPermit> try_acquire(
        const std::shared_ptr<ConnectionSlots>& slots) {
        if (slots->available == 0) return std::nullopt;
        --slots->available;
        return ConnectionPermit(slots);
    }

  private:
    std::shared_ptr<ConnectionSlots> m_slots;
};

// Serves one connection: one request frame, then one reply of its own or the job's replies.
boost::asio::awaitable<void> handle_connection(boost::asio::ip::tcp::socket socket,
                                               ConnectionPermit permit, JobSender jobs,
                                               std::shared_ptr<const Registration> registration);

// Byte equality, constant time for texts of equal length.
bool token_matches(std::string_view presented, std::string_view expected);

}  // namespace orvel::local
