#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

extern "C" char** environ;

namespace orvel {

namespace {

// glibc 2.36 declares the pidfd calls without C linkage, so they are reached through syscall().
int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}
int pidfd_send_signal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U));
}

// posix_spawn's attribute and file-action objects, destroyed however spawn() leaves.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// argv/envp views of strings that outlive the spawn call.
std::vector<char*> c_strings(const std::vector<std::string>& strings, const std::string* first) {
    std::vector<char*> out;
    out.reserve(strings.size() + 2);
    if (first != nullptr) out.push_back(const_cast<char*>(first->c_str()));
    for (const std::string& s : strings)
        out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

ExitStatus status_of(const siginfo_t& info) {
    ExitStatus status;
    if (info.si_code == CLD_EXITED) {
        status.code = info.si_status;
    } else {
        status.signal = info.si_status;
    }
    return status;
}

}  // namespace

struct ChildProcess::State {
    State(const boost::asio::any_io_executor& executor, int pidfd) : exit_watch(executor, pidfd) {}

    pid_t pid = -1;
    bool leads_group = false;
    // The pidfd, registered with the loop once: it becomes readable when the child has ended.
    // Owned here; closed after the child has been reaped (or killed and reaped).
    boost::asio::posix::stream_descriptor exit_watch;
    // Writing end of the child's stdin pipe; owned until close_stdin() or the handle's end.
    Fd stdin_writer;
    std::optional<ExitStatus> reaped;

    int pidfd() { return exit_watch.native_handle(); }

    // The child's status without waiting and without reaping it, so that its pid (and with it
    // its process-group id) stays reserved until reap() runs.
    SysResult<std::optional<siginfo_t>> peek() {
        siginfo_t info{};
        for (;;) {
            if (::waitid(P_PIDFD, static_cast<id_t>(pidfd()), &info, WEXITED | WNOHANG | WNOWAIT) ==
                0) {
                break;
            }
            if (errno != EINTR) return fail(last_error());
        }
        if (info.si_pid == 0) return std::optional<siginfo_t>();
        return std::optional<siginfo_t>(info);
    }

    void signal_group() {
        // While the leader is unreaped its pid cannot be reused, so -pid can only name the group
        // this child started. ESRCH (the group is empty) is what we want anyway.
        if (leads_group && !reaped) ::kill(-pid, SIGKILL);
    }

    // Collects the status of a child that has ended (or that has just been sent SIGKILL). What
    // is left of a group that it leads is killed first, while the group id is still ours.
    SysResult<ExitStatus> reap() {
        if (reaped) return *reaped;
        signal_group();
        siginfo_t info{};
        for (;;) {
            if (::waitid(P_PIDFD, static_cast<id_t>(pidfd()), &info, WEXITED) == 0) break;
            if (errno != EINTR) return fail(last_error());
        }
        reaped = status_of(info);
        return *reaped;
    }

    SysResult<void> kill() {
        if (reaped) return {};
        signal_group();
        // ESRCH: the child has ended but is not reaped yet, which is the outcome asked for.
        if (pidfd_send_signal(pidfd(), SIGKILL) != 0 && errno != ESRCH) {
            return fail(last_error());
        }
        return {};
    }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : m_state(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        ChildProcess dropped(std::move(*this));
        m_state = std::move(other.m_state);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (!m_state) return;
    m_state->stdin_writer.reset();
    if (!m_state->reaped && m_state->kill()) {
        // SIGKILL cannot be caught, so this wait is short.
        (void)m_state->reap();
    }
}

SysResult<ChildProcess> ChildProcess::spawn(const boost::asio::any_io_executor& executor,
                                            const SpawnOptions& options) {
    Fd stdin_reader;
    Fd stdin_writer;
    if (options.stdin_pipe) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return fail(last_error());
        stdin_reader = Fd(ends[0]);
        stdin_writer = Fd(ends[1]);
    }

    SpawnSetup setup;
    int rc = 0;
    if (options.stdin_pipe) {
        rc = posix_spawn_file_actions_adddup2(&setup.actions, stdin_reader.get(), 0);
    } else {
        rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    // Sockets made by Asio are not close-on-exec: without this a child would keep the listener
    // and client connections open after the runtime has closed them.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    // The child starts with no blocked signals and SIGPIPE back at its default: this process
    // ignores SIGPIPE, and ignored dispositions would otherwise be inherited.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty;
    sigset_t defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attributes, &empty);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    if (options.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attributes, 0);
    }
    if (rc == 0) rc = posix_spawnattr_setflags(&setup.attributes, flags);
    if (rc != 0) return fail(errno_code(rc));

    std::vector<char*> argv =
        c_strings(options.args, options.arg0.empty() ? &options.program : &options.arg0);
    std::vector<char*> envp = c_strings(options.env, nullptr);
    pid_t pid = -1;
    // glibc runs the child with CLONE_VFORK and reports a failed exec (missing program, not
    // executable) as this return value; no child is left behind then.
    rc = ::posix_spawnp(&pid, options.program.c_str(), &setup.actions, &setup.attributes,
                        argv.data(), envp.data());
    if (rc != 0) return fail(errno_code(rc));
    stdin_reader.reset();

    int pidfd = pidfd_open(pid);
    if (pidfd < 0) {
        int error = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail(errno_code(error));
    }
    std::unique_ptr<State> state;
    try {
        state = std::make_unique<State>(executor, pidfd);
    } catch (const boost::system::system_error& e) {
        // Registration with the loop failed; the descriptor is closed and the child collected.
        pidfd_send_signal(pidfd, SIGKILL);
        siginfo_t info{};
        while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
        }
        ::close(pidfd);
        return fail(errno_code(e.code().value()));
    }
    state->pid = pid;
    state->leads_group = options.new_process_group;
    state->stdin_writer = std::move(stdin_writer);
    return ChildProcess(std::move(state));
}

pid_t ChildProcess::pid() const {
    return m_state->pid;
}

SysResult<std::optional<ExitStatus>> ChildProcess::try_wait() {
    if (m_state->reaped) return std::optional<ExitStatus>(*m_state->reaped);
    auto ended = ORVEL_TRY(m_state->peek());
    if (!ended) return std::optional<ExitStatus>();
    return std::optional<ExitStatus>(ORVEL_TRY(m_state->reap()));
}

boost::asio::awaitable<SysResult<ExitStatus>> ChildProcess::wait() {
    State* state = m_state.get();
    for (;;) {
        if (state->reaped) co_return *state->reaped;
        // Looked at before every wait: the pidfd is edge-triggered in the loop, so an end that
        // happened while nobody waited produces no further event. Between this test and the
        // wait below the (single-threaded) loop handles no events, so no end can slip through.
        auto ended = state->peek();
        if (!ended) co_return fail(ended.error());
        if (*ended) co_return state->reap();
        auto [ec] = co_await state->exit_watch.async_wait(
            boost::asio::posix::stream_descriptor::wait_read,
            boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return fail(errno_code(ec.value()));
    }
}

SysResult<void> ChildProcess::kill() {
    return m_state->kill();
}

void ChildProcess::close_stdin() {
    m_state->stdin_writer.reset();
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        out.emplace_back(*entry);
    }
    return out;
}

}  // namespace orvel
