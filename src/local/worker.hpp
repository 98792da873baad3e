#pragma once
// The inference worker's waiting list: its limits, the fair pick of the next job, and the
// replies the worker sends on a job's reply queue.

#include <cstddef>
#include <deque>
#include <optional>
#include <string_view>

#include "local/server_internal.hpp"

namespace orvel::local {

// A new job is accepted only while fewer than these wait (the running job not counted).
inline constexpr std::size_t k_max_waiting_jobs = 8;
inline constexpr std::size_t k_max_waiting_per_client = 2;

// Pairs of client id and job, oldest first; the running job is not in it.
using WaitingList = std::deque<JobItem>;

// Removes every pair whose reply queue is closed (its client has gone); the rest keep their
// order.
void prune_closed_jobs(WaitingList& queue);

// Prunes, then appends the pair, or answers its job with failed(busy()) when 8 jobs wait or 2
// of the same client do.
void enqueue(WaitingList& queue, JobItem item);

// Removes and returns the oldest pair whose client differs from `last_client`, else the oldest
// pair; nothing for an empty list.
std::optional<JobItem> next_job(WaitingList& queue, std::string_view last_client);

// Sends delta with a copy of `piece`; never waits, a gone client makes it a no-op.
void send_delta(UnboundedSender<Reply>& reply, std::string_view piece);

// The error a failed job reaches its client with: its own for EmptyResponse, ModelUnavailable,
// TimedOut and Truncated, or whenever the engine's last start failed; otherwise the generic
// BackendUnavailable text.
AiError client_error(AiError error, bool start_failed);

}  // namespace orvel::local
