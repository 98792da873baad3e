#pragma once
// Queues between the tasks of the one event loop. Asio's channels drop buffered items on close
// and cannot tell a full queue from a closed one, so these are our own. Everything here is used
// from the loop thread only; nothing is locked.
//
// - A queue is closed for its receiver when every sender is gone (receive() then yields nullopt
//   once the buffered items are taken).
// - A queue is closed for its senders when the receiver is gone; buffered items are dropped then.
// - try_send never waits and tells Full from Closed; senders can test, and wait for, the
//   receiver being gone.

#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/signal.hpp"

namespace orvel {

enum class SendError { Full, Closed };
enum class ReceiveError { Empty, Closed };

namespace detail {

template <class T>
struct QueueState {
    QueueState(const boost::asio::any_io_executor& ex, std::size_t cap)
        : capacity(cap), item_signal(ex), closed_signal(ex) {}
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    Signal item_signal;    // the receiver waits here for an item or the last sender's end
    Signal closed_signal;  // senders wait here for the receiver's end
};

}  // namespace detail

template <class T>
class Sender {
  public:
    explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : m_state(std::move(state)) {}
    Sender(const Sender& other) : m_state(other.m_state) {
        if (m_state) ++m_state->senders;
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~Sender() { reset(); }

    // Puts the item without waiting; on failure the item is dropped.
    std::expected<void, SendError> try_send(T item) {
        if (!m_state || !m_state->receiver_alive) return std::unexpected(SendError::Closed);
        if (m_state->items.size() >= m_state->capacity) return std::unexpected(SendError::Full);
        m_state->items.push_back(std::move(item));
        m_state->item_signal.notify();
        return {};
    }
    // True when the receiver is gone (or this sender was reset).
    bool is_closed() const { return !m_state || !m_state->receiver_alive; }
    // Returns once the receiver is gone, or when the wait is cancelled. Safe to abandon.
    boost::asio::awaitable<void> wait_closed() const {
        auto state = m_state;
        if (!state) co_return;
        co_await state->closed_signal.wait_until([&state] { return !state->receiver_alive; });
    }
    void reset() {
        if (m_state && --m_state->senders == 0) m_state->item_signal.notify();
        m_state.reset();
    }

  private:
    std::shared_ptr<detail::QueueState<T>> m_state;
};

template <class T>
class Receiver {
  public:
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : m_state(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        close();
        m_state = std::move(other.m_state);
        return *this;
    }
    ~Receiver() { close(); }

    // The oldest item; nullopt once every sender is gone and nothing is buffered, or when the
    // wait is cancelled (a cancelled receive takes nothing). Safe to abandon.
    boost::asio::awaitable<std::optional<T>> receive() {
        auto state = m_state;
        if (!state) co_return std::nullopt;
        const bool woken = co_await state->item_signal.wait_until(
            [&state] { return !state->items.empty() || state->senders == 0; });
        if (!woken || state->items.empty()) co_return std::nullopt;
        T item = std::move(state->items.front());
        state->items.pop_front();
        co_return item;
    }
    // Returns once an item is buffered or every sender is gone, or when the wait is cancelled;
    // takes nothing, so a race that abandons it loses no item. Safe to abandon.
    boost::asio::awaitable<void> wait_nonempty() const {
        auto state = m_state;
        if (!state) co_return;
        co_await state->item_signal.wait_until(
            [&state] { return !state->items.empty() || state->senders == 0; });
    }
    // Items buffered and not yet taken.
    std::size_t size() const { return m_state ? m_state->items.size() : 0; }
    // True when every sender is gone (items may still be buffered).
    bool is_closed() const { return !m_state || m_state->senders == 0; }
    std::expected<T, ReceiveError> try_receive() {
        if (!m_state) return std::unexpected(ReceiveError::Closed);
        if (m_state->items.empty()) {
            return std::unexpected(m_state->senders == 0 ? ReceiveError::Closed
                                                         : ReceiveError::Empty);
        }
        T item = std::move(m_state->items.front());
        m_state->items.pop_front();
        return item;
    }
    // Drops the receiving end: senders see the queue closed, buffered items are dropped.
    void close() {
        if (!m_state) return;
        m_state->receiver_alive = false;
        std::deque<T> dropped;
        dropped.swap(m_state->items);
        m_state->closed_signal.notify();
        m_state.reset();
    }

  private:
    std::shared_ptr<detail::QueueState<T>> m_state;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(
    const boost::asio::any_io_executor& ex,
    std::size_t capacity = std::numeric_limits<std::size_t>::max()) {
    auto state = std::make_shared<detail::QueueState<T>>(ex, capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

// The reply queue of a job is unbounded; the job queue is bounded.
template <class T>
using UnboundedSender = Sender<T>;

}  // namespace orvel
