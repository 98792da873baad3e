// The one inference worker: it owns the engine, keeps the waiting list, runs one job at a time
// under the job limit while it goes on taking new jobs, and ends after its idle time.

#include "local/worker.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "support/memory.hpp"
#include "support/race.hpp"
#include "support/signal.hpp"

namespace orvel::local {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view k_generic_failure =
    "Local generation failed. No data was sent to a cloud provider.";
constexpr std::string_view k_queue_full =
    "The local AI queue is full. Try again after the current tasks finish.";

void send(UnboundedSender<Reply>& reply, Reply message) {
    // A gone client makes the send a no-op: nobody is left to tell.
    (void)reply.try_send(std::move(message));
}

// One running job, shared by the worker and the job's own task so that the task's result, its
// end and the cancellation signal bound to it outlive whichever of the two ends first.
struct RunningJob {
    explicit RunningJob(const asio::any_io_executor& ex) : finished(ex) {}
    std::optional<Result<Reply>> result;
    bool done = false;
    Signal finished;
    asio::cancellation_signal cancel;
};

// The job's own task. It holds the runner and a copy of the reply sender for the delta callback
// until it ends, so abandoning it (cancellation) drops whatever run_job was waiting on.
asio::awaitable<void> job_body(std::shared_ptr<JobRunner> runner, std::shared_ptr<RunningJob> job,
                               std::string model, JobKind kind, UnboundedSender<Reply> reply) {
    const DeltaCallback on_delta = [reply](std::string_view piece) mutable {
        send_delta(reply, piece);
    };
    job->result = co_await runner->run_job(std::move(model), std::move(kind), on_delta);
}

asio::awaitable<void> wait_job_done(RunningJob& job) {
    co_await job.finished.wait_until([&job] { return job.done; });
}

// Waits for an item on the job queue; once the queue is closed and empty nothing can arrive.
asio::awaitable<void> wait_arrival(const JobReceiver& jobs) {
    if (jobs.is_closed() && jobs.size() == 0) {
        co_await sleep_until(Clock::time_point::max());
    } else {
        co_await jobs.wait_nonempty();
    }
}

enum class JobEnd { Finished, Cancelled, TimedOut };

class Worker {
  public:
    Worker(std::shared_ptr<JobRunner> runner, WorkerLimits limits, JobReceiver jobs)
        : m_runner(std::move(runner)), m_limits(limits), m_jobs(std::move(jobs)) {}

    asio::awaitable<void> run() {
        for (;;) {
            if (m_queue.empty()) {
                // A burst is over: what its requests freed goes back to the system.
                return_free_memory(co_await asio::this_coro::executor);
                if (!co_await idle_wait()) co_return;
            }
            std::optional<JobItem> picked = next_job(m_queue, m_last_client);
            if (!picked) continue;
            // A client that left while its job waited: drop the job, keep last_client.
            if (picked->second.reply.is_closed()) continue;
            m_last_client = picked->first;
            co_await run_one(std::move(picked->second));
        }
    }

  private:
    // The idle wait, counted from now. True when a job has been put on the waiting list; false
    // when the worker is to end (the engine has been stopped). An engine that ends meanwhile is
    // stopped at once, and the wait goes on.
    asio::awaitable<bool> idle_wait() {
        const auto idle_end = Clock::now() + m_limits.idle;
        enum Event { Arrival, Closed, Expired };
        for (;;) {
            std::array<Event, 3> ready{};
            std::size_t count = 0;
            if (m_jobs.size() > 0) ready[count++] = Arrival;
            if (m_jobs.is_closed() && m_jobs.size() == 0) ready[count++] = Closed;
            if (Clock::now() >= idle_end) ready[count++] = Expired;
            if (count == 0) {
                auto woken = co_await race(m_jobs.wait_nonempty(), sleep_until(idle_end),
                                           m_runner->engine_ended());
                // An engine whose owner has ended (killed, or gone after its engine) is released
                // now rather than at the next job, so that nothing the owner started stays
                // behind; the idle time runs on.
                if (woken.index() == 2) co_await m_runner->stop();
                continue;
            }
            switch (ready[pick_random(count)]) {
                case Arrival:
                    enqueue(m_queue, std::move(*m_jobs.try_receive()));
                    co_return true;
                case Closed:
                    co_await m_runner->stop();
                    co_return false;
                case Expired: {
                    co_await m_runner->stop();
                    // A job that reached the queue while the engine stopped is still run.
                    auto late = m_jobs.try_receive();
                    if (!late) co_return false;
                    enqueue(m_queue, std::move(*late));
                    co_return true;
                }
            }
        }
    }

    asio::awaitable<void> run_one(Job job) {
        auto ex = co_await asio::this_coro::executor;
        auto running = std::make_shared<RunningJob>(ex);
        const auto deadline = Clock::now() + m_limits.job;
        asio::co_spawn(
            ex, job_body(m_runner, running, std::move(job.model), std::move(job.kind), job.reply),
            asio::bind_cancellation_slot(running->cancel.slot(), [running](std::exception_ptr) {
                running->done = true;
                running->finished.notify();
            }));

        const JobEnd end = co_await watch(*running, job.reply, deadline);
        if (end != JobEnd::Finished) {
            // Abandon the job: its coroutine unwinds at the wait it is in, dropping an HTTP
            // exchange or an engine start, before the engine is touched again.
            running->cancel.emit(asio::cancellation_type::terminal);
            co_await wait_job_done(*running);
        }

        if (end == JobEnd::Cancelled) {
            co_await m_runner->stop();
            co_return;
        }
        Result<Reply> result = fail(AiError::timed_out());
        if (end == JobEnd::Finished) {
            if (running->result) {
                result = std::move(*running->result);
            } else {
                // The task ended without a result, so run_job threw: a fault, not a reply.
                result = fail(AiError::backend_unavailable(std::string(k_generic_failure)));
            }
        }
        if (result) {
            send(job.reply, std::move(*result));
            co_return;
        }
        co_await m_runner->stop();
        const bool start_failed = m_runner->start_failed();
        send(job.reply, FailedReply{client_error(std::move(result).error(), start_failed)});
        if (start_failed) {
            for (auto& [client, waiting] : m_queue)
                send(waiting.reply, FailedReply{busy()});
            m_queue.clear();
        }
    }

    // Waits until the running job ends, its client goes or its limit passes; jobs arriving in
    // the meantime are put on the waiting list while the same job keeps running.
    asio::awaitable<JobEnd> watch(RunningJob& running, const UnboundedSender<Reply>& reply,
                                  Clock::time_point deadline) {
        enum Event { Done, Gone, Expired, Arrival };
        for (;;) {
            std::array<Event, 4> ready{};
            std::size_t count = 0;
            if (running.done) ready[count++] = Done;
            if (reply.is_closed()) ready[count++] = Gone;
            // A result ready together with the deadline counts.
            if (!running.done && Clock::now() >= deadline) ready[count++] = Expired;
            // A closed job queue is no event while a job runs.
            if (m_jobs.size() > 0) ready[count++] = Arrival;
            if (count == 0) {
                co_await race(wait_job_done(running), reply.wait_closed(), wait_arrival(m_jobs),
                              sleep_until(deadline));
                continue;
            }
            switch (ready[pick_random(count)]) {
                case Done:
                    co_return JobEnd::Finished;
                case Gone:
                    co_return JobEnd::Cancelled;
                case Expired:
                    co_return JobEnd::TimedOut;
                case Arrival:
                    enqueue(m_queue, std::move(*m_jobs.try_receive()));
                    break;
            }
        }
    }

    std::shared_ptr<JobRunner> m_runner;  // shared with the running job's task
    WorkerLimits m_limits;
    JobReceiver m_jobs;
    WaitingList m_queue;
    std::string m_last_client;
};

}  // namespace

asio::awaitable<void> JobRunner::engine_ended() {
    co_await sleep_until(Clock::time_point::max());
}

AiError busy() {
    return AiError::backend_unavailable(std::string(k_queue_full));
}

void prune_closed_jobs(WaitingList& queue) {
    std::erase_if(queue, [](const JobItem& item) { return item.second.reply.is_closed(); });
}

void enqueue(WaitingList& queue, JobItem item) {
    prune_closed_jobs(queue);
    const auto same_client = std::count_if(queue.begin(), queue.end(), [&](const JobItem& other) {
        return other.first == item.first;
    });
    if (queue.size() >= k_max_waiting_jobs ||
        static_cast<std::size_t>(same_client) >= k_max_waiting_per_client) {
        send(item.second.reply, FailedReply{busy()});
        return;
    }
    queue.push_back(std::move(item));
}

std::optional<JobItem> next_job(WaitingList& queue, std::string_view last_client) {
    if (queue.empty()) return std::nullopt;
    auto it = std::find_if(queue.begin(), queue.end(),
                           [&](const JobItem& item) { return item.first != last_client; });
    if (it == queue.end()) it = queue.begin();
    JobItem picked = std::move(*it);
    queue.erase(it);
    return picked;
}

void send_delta(UnboundedSender<Reply>& reply, std::string_view piece) {
    send(reply, DeltaReply{std::string(piece)});
}

AiError client_error(AiError error, bool start_failed) {
    switch (error.kind()) {
        case ErrorKind::EmptyResponse:
        case ErrorKind::ModelUnavailable:
        case ErrorKind::TimedOut:
        case ErrorKind::Truncated:
            return error;
        default:
            if (start_failed) return error;
            return AiError::backend_unavailable(std::string(k_generic_failure));
    }
}

asio::awaitable<void> run_worker(std::unique_ptr<JobRunner> runner, WorkerLimits limits,
                                 JobReceiver jobs) {
    Worker worker(std::move(runner), limits, std::move(jobs));
    co_await worker.run();
}

}  // namespace orvel::local
