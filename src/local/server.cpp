// The server's start-up and its accept loop.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "local/accept_failure.hpp"
#include "local/connection.hpp"
#include "local/engine_runner.hpp"
#include "local/limits.hpp"
#include "local/registration.hpp"
#include "local/runtime_dir.hpp"
#include "local/server.hpp"
#include "local/version.hpp"
#include "local/worker.hpp"
#include "support/race.hpp"
#include "support/signal.hpp"

namespace orvel::local {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr int k_listen_backlog = 128;

// How the worker task ended, as its completion handler reports it. Shared by that handler and
// the accept loop, which the handler wakes.
struct WorkerWatch {
    explicit WorkerWatch(const asio::any_io_executor& executor) : ended(executor) {}
    std::optional<bool> ended_normally;
    Signal ended;
};

asio::awaitable<void> worker_end(std::shared_ptr<WorkerWatch> watch) {
    co_await watch->ended.wait_until([&watch] { return watch->ended_normally.has_value(); });
}

asio::awaitable<void> connection_waiting(tcp::acceptor& listener) {
    co_await listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
}

AcceptFailure failure_of(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category()) {
        return accept_failure(ec.value());
    }
    return AcceptFailure::end;
}

// Whether a connection is queued on the listener, without taking it.
bool connection_ready(tcp::acceptor& listener) {
    pollfd entry{.fd = listener.native_handle(), .events = POLLIN, .revents = 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLIN | POLLERR)) != 0;
}

Result<tcp::acceptor> open_listener(const asio::any_io_executor& executor) {
    tcp::acceptor listener(executor);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    boost::system::error_code ec;
    listener.open(endpoint.protocol(), ec);
    if (ec) return fail(AiError::from(ec));
    // Asio does not open sockets close-on-exec; engine processes must not inherit the listener.
    ::fcntl(listener.native_handle(), F_SETFD, FD_CLOEXEC);
    listener.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener.bind(endpoint, ec);
    if (!ec) listener.listen(k_listen_backlog, ec);
    if (ec) return fail(AiError::from(ec));
    return listener;
}

// Admits connections until the worker ends. Everything passed in is dropped on return, before
// the caller closes the listener and the lock file.
//
// The waits only learn that something is ready and take nothing; the pick among the ready
// events is made afterwards, at random when both are, so neither is preferred and no accepted
// connection is lost to a race.
//
// A passing accept failure (a descriptor shortage, say) pauses admission only: the connection
// tasks and the worker run on meanwhile and release what is short, and the worker's end still
// ends the loop at once.
asio::awaitable<Result<void>> accept_loop(tcp::acceptor& listener,
                                          std::shared_ptr<ConnectionSlots> permits,
                                          std::shared_ptr<WorkerWatch> worker, JobSender jobs,
                                          std::shared_ptr<const Registration> registration) {
    auto executor = co_await asio::this_coro::executor;
    // Non-blocking, and told about aborted connections: otherwise Asio's accept waits (blocking
    // the loop) for the next connection when the queued one was aborted.
    boost::system::error_code ec;
    listener.non_blocking(true, ec);
    if (!ec) listener.set_option(asio::socket_base::enable_connection_aborted(true), ec);
    if (ec) co_return fail(AiError::from(ec));
    // While paused after a passing failure: when the pause ends. The pause's length grows with
    // each failure in a row and is zero again once an accept succeeds.
    std::optional<std::chrono::steady_clock::time_point> paused_until;
    std::chrono::milliseconds backoff{0};
    for (;;) {
        const bool worker_ended = worker->ended_normally.has_value();
        if (paused_until && !worker_ended) {
            auto woken = co_await race(worker_end(worker), sleep_until(*paused_until));
            if (woken.index() == 1) paused_until.reset();
            continue;
        }
        // Looked at before every wait: the loop's readiness events are edge-triggered, and
        // between this test and the wait below no event is handled.
        const bool connection = !paused_until && connection_ready(listener);
        if (!worker_ended && !connection) {
            co_await race(worker_end(worker), connection_waiting(listener));
            continue;
        }
        if (worker_ended && (!connection || pick_random(2) == 0)) {
            if (*worker->ended_normally) co_return Result<void>();
            co_return fail(AiError::backend_unavailable("The inference worker stopped."));
        }

        tcp::socket socket = listener.accept(ec);
        if (ec) {
            switch (failure_of(ec)) {
                case AcceptFailure::again:
                    continue;
                case AcceptFailure::pause:
                    backoff = next_accept_pause(backoff);
                    paused_until = std::chrono::steady_clock::now() + backoff;
                    continue;
                case AcceptFailure::end:
                    co_return fail(AiError::from(ec));
            }
        }
        backoff = std::chrono::milliseconds(0);
        auto permit = ConnectionPermit::try_acquire(permits);
        if (!permit) {
            // Over the limit: closed at once, nothing written, nothing queued.
            socket.close(ec);
            continue;
        }
        asio::co_spawn(executor,
                       handle_connection(std::move(socket), std::move(*permit), jobs, registration),
                       asio::detached);
    }
}

Result<void> take_lock(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return fail(AiError::backend_unavailable(already_running_message()));
    }
    return {};
}

}  // namespace

asio::awaitable<Result<void>> serve(ServerConfig config) {
    auto executor = co_await asio::this_coro::executor;

    const std::filesystem::path dir = runtime_dir(config.root);
    // The checked directory, through which the lock file and the record are reached; held only
    // until the record is published.
    auto directory = private_dir(dir);
    if (!directory) co_return fail(directory.error());
    // Held open, and so locked, until serve returns (or the process ends).
    auto lock = lock_file(directory->get(), dir);
    if (!lock) co_return fail(lock.error());
    if (auto locked = take_lock(lock->get()); !locked) {
        lock->reset();
        co_return locked;
    }
    // Now no other runtime can be writing a record here.
    remove_leftover_records(directory->get());

    auto bound = open_listener(executor);
    if (!bound) co_return fail(bound.error());
    tcp::acceptor listener = std::move(*bound);
    boost::system::error_code ec;
    const tcp::endpoint local = listener.local_endpoint(ec);
    if (ec) co_return fail(AiError::from(ec));

    auto registration = std::make_shared<const Registration>(Registration{
        .token = make_token(),
        .version = runtime_version(),
        .engine = engine_build_id(),
        .pid = static_cast<std::uint32_t>(::getpid()),
        .port = local.port(),
    });
    if (auto written = co_await write_registration(directory->get(), *registration); !written) {
        co_return written;
    }
    directory->reset();

    auto [jobs, job_receiver] = make_queue<JobItem>(executor, k_job_queue_capacity);

    // The worker runs as a task of its own; its completion tells the loop how it ended (an
    // exception, including its cancellation, is an abnormal end).
    auto worker = std::make_shared<WorkerWatch>(executor);
    const WorkerLimits limits{.idle = k_limits.idle, .job = k_limits.job};
    asio::co_spawn(
        executor,
        run_worker(make_engine_runner(LocalEngine(config.engine_path, ModelStore(config.root))),
                   limits, std::move(job_receiver)),
        [worker](std::exception_ptr failure) {
            worker->ended_normally = !failure;
            worker->ended.notify();
        });

    auto permits = std::make_shared<ConnectionSlots>(executor);
    auto outcome = co_await accept_loop(listener, std::move(permits), std::move(worker),
                                        std::move(jobs), std::move(registration));

    // New connections are refused from here on; closing the lock file releases the lock.
    listener.close(ec);
    lock->reset();
    co_return outcome;
}

}  // namespace orvel::local
