#pragma once
// The inference worker, its waiting list: its limits, the fair pick of the next job, and the
// replies the worker sends on a job's reply queue.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "local/job.hpp"

namespace orvel::local {

// The engine operations the worker needs; LocalEngine in the program, a scripted runner in tests.
class JobRunner {
  public:
    virtual ~JobRunner() = default;
    virtual boost::asio::awaitable<Result<Reply>> run_job(std::string model, JobKind kind,
                                                          const DeltaCallback& on_delta) = 0;
    virtual boost::asio::awaitable<void> stop() = 0;
    virtual bool start_failed() const = 0;
    // Completes when the running engine's owner process has ended (killed, or gone after its
    // engine); the worker then stops the runner. Never completes while no engine runs; by
    // default never. Safe to abandon.
    virtual boost::asio::awaitable<void> engine_ended();
};

// The program's come from k_limits (local/limits.hpp); tests of the worker pass their own.
struct WorkerLimits {
    // With no job running and none waiting, counted from the moment the worker finds its list
    // empty: the worker stops the engine and returns.
    std::chrono::milliseconds idle;
    // One job's run: the job is abandoned and answered with TimedOut.
    std::chrono::milliseconds job;
};

// Returns at its idle end, or when the job queue is closed while idle.
boost::asio::awaitable<void> run_worker(std::unique_ptr<JobRunner> runner, WorkerLimits limits,
                                        JobReceiver jobs);

// BackendUnavailable "The local AI queue is full. Try again after the current tasks finish."
AiError busy();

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
