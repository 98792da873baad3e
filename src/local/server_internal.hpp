#pragma once
// The pieces of the server mode and how they meet: the accept loop hands each admitted
// connection to handle_connection, and jobs travel through the bounded job queue to run_worker.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "local/client.hpp"
#include "local/engine.hpp"
#include "local/job.hpp"
#include "support/queue.hpp"

namespace orvel::local {

inline constexpr std::size_t k_job_queue_capacity = 8;
inline constexpr std::size_t k_max_connections = 32;

// (client id, job)
using JobItem = std::pair<std::string, Job>;
using JobSender = Sender<JobItem>;
using JobReceiver = Receiver<JobItem>;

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

// The engine operations the worker needs; LocalEngine in the program, a scripted runner in tests.
class JobRunner {
  public:
    virtual ~JobRunner() = default;
    virtual boost::asio::awaitable<Result<Reply>> run_job(std::string model, JobKind kind,
                                                          const DeltaCallback& on_delta) = 0;
    virtual boost::asio::awaitable<void> stop() = 0;
    virtual bool start_failed() const = 0;
};

struct WorkerLimits {
    std::chrono::milliseconds idle{std::chrono::seconds(300)};
    std::chrono::milliseconds job{std::chrono::seconds(900)};
};

// Returns at its idle end, or when the job queue is closed while idle.
boost::asio::awaitable<void> run_worker(std::unique_ptr<JobRunner> runner, WorkerLimits limits,
                                        JobReceiver jobs);

// Wraps the engine state as the worker's runner.
std::unique_ptr<JobRunner> make_engine_runner(LocalEngine engine);

}  // namespace orvel::local
