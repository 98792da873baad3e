#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

extern "C" char** environ;

namespace orvel {

namespace {

// Ignored so that a write fails with an error instead of ending the process: SIGPIPE for a peer
// that has gone, SIGXFSZ for a file beyond the file-size limit.
constexpr int k_ignored_for_ourselves[] = {SIGPIPE, SIGXFSZ};

// glibc 2.36 declares the pidfd calls without C linkage, so they are reached through syscall().
int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}
int pidfd_send_signal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U));
}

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

// A descriptor of ours moved to a number of 3 or above (close-on-exec), so that placing the
// child's standard streams can never overwrite one of its sources, even in a process that
// started with 0 to 2 closed.
SysResult<Fd> above_standard_streams(Fd fd) {
    if (fd.get() > STDERR_FILENO) return fd;
    Fd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved) return fail(last_error());
    return moved;
}

SysResult<Fd> open_null(int flags) {
    Fd fd(::open("/dev/null", flags | O_CLOEXEC));
    if (!fd) return fail(last_error());
    return above_standard_streams(std::move(fd));
}

// The files execve is tried on, in order, as posix_spawnp and execvp search them: the program
// itself when it names a path, else each directory of our own PATH (the child's environment is
// not consulted), an empty entry being the current directory. None for an empty name.
std::vector<std::string> exec_candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    if (program.empty()) return {};
    const char* path = std::getenv("PATH");
    const std::string_view directories = path != nullptr ? path : "/bin:/usr/bin";
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(directories.find(':', start), directories.size());
        const std::string_view directory = directories.substr(start, end - start);
        if (directory.empty()) {
            out.push_back(program);
        } else {
            std::string candidate(directory);
            candidate += '/';
            candidate += program;
            out.push_back(std::move(candidate));
        }
        if (end == directories.size()) break;
        start = end + 1;
    }
    return out;
}

// Everything the child does between its start and its exec, prepared by the parent: the child
// borrows the parent's memory (vfork) and may only make async-signal-safe calls, so nothing in it
// allocates, locks, writes to memory of the parent or looks at the environment.
struct ExecPlan {
    std::vector<const char*> candidates;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int stdin_source = -1;     // the pipe's reading end or /dev/null; 3 or above
    int null_output = -1;      // /dev/null for writing; 3 or above
    int error_writer = -1;     // close-on-exec: exec closes it, a failure writes its errno to it
    int descriptor_limit = 0;  // where the fallback closing loop stops
    pid_t parent = -1;
    bool new_process_group = false;
    bool die_with_parent = false;
};

// The child's exit status when it could not exec; the parent reaps it without looking.
constexpr int k_exec_failed = 127;

[[noreturn]] void child_fails(const ExecPlan& plan, int error) {
    // A pipe accepts these few bytes at once while its reader is open; should the write fail,
    // the parent sees a child that started and ended with this status.
    const ssize_t written = ::write(plan.error_writer, &error, sizeof error);
    (void)written;
    ::_exit(k_exec_failed);
}

void close_inherited_descriptors(const ExecPlan& plan) {
    // Sockets made by Asio are not close-on-exec: without this a child would keep the listener
    // and client connections open after the runtime has closed them. The error pipe stays open
    // until the exec itself closes it.
    const int keep = plan.error_writer;
#if defined(__linux__) && defined(SYS_close_range)
    // Where the call is missing (ENOSYS before Linux 5.9), the loop below does the same.
    const bool below = keep == 3 || ::syscall(SYS_close_range, 3U, unsigned(keep - 1), 0U) == 0;
    if (below && ::syscall(SYS_close_range, unsigned(keep + 1), ~0U, 0U) == 0) return;
#endif
    for (int fd = 3; fd < plan.descriptor_limit; ++fd) {
        if (fd != keep) ::close(fd);
    }
}

// The child's side of spawn(); it ends in the exec or in _exit.
[[noreturn]] void run_child(const ExecPlan& plan) {
#ifdef __linux__
    if (plan.die_with_parent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fails(plan, errno);
        // A parent that died before the line above sent no signal, and none will come: we have
        // been adopted by another process already.
        if (::getppid() != plan.parent) ::_exit(k_exec_failed);
    }
#endif
    // No handler of the parent may run here, on the memory it shares with the suspended parent;
    // and the signals this program ignores for itself go back to their defaults, since ignored
    // dispositions survive the exec. What the launcher chose (SIGHUP ignored under nohup, say)
    // is passed on, as exec passes it. Signals stay blocked until just before the exec.
    for (int number = 1; number < NSIG; ++number) {
        struct sigaction action {};
        if (::sigaction(number, nullptr, &action) != 0) continue;
        const bool handled = (action.sa_flags & SA_SIGINFO) != 0 ||
                             (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
        if (handled || std::ranges::find(k_ignored_for_ourselves, number) !=
                           std::ranges::end(k_ignored_for_ourselves)) {
            struct sigaction reset {};
            reset.sa_handler = SIG_DFL;
            ::sigaction(number, &reset, nullptr);
        }
    }
    if (plan.new_process_group && ::setpgid(0, 0) != 0) child_fails(plan, errno);
    if (::dup2(plan.stdin_source, STDIN_FILENO) < 0 ||
        ::dup2(plan.null_output, STDOUT_FILENO) < 0 ||
        ::dup2(plan.null_output, STDERR_FILENO) < 0) {
        child_fails(plan, errno);
    }
    close_inherited_descriptors(plan);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // As execvp: a directory where the file is missing or may not be run does not end the
    // search; the last such error is reported, EACCES before any other.
    int error = ENOENT;
    bool denied = false;
    for (const char* candidate : plan.candidates) {
        ::execve(candidate, plan.argv, plan.envp);
        error = errno;
        switch (error) {
            case EACCES:
                denied = true;
                break;
            case ENOENT:
            case ENOTDIR:
            case ESTALE:
            case ENODEV:
            case ETIMEDOUT:
                break;
            default:
                child_fails(plan, error);
        }
    }
    child_fails(plan, denied ? EACCES : error);
}

// Returns in the parent only: the child's pid, or -1 with errno set.
//
// vfork rather than fork: fork copies the parent's page tables and makes its memory
// copy-on-write, which on this kind of machine took 6 ms per start for a small process and 12 ms
// with 64 MiB resident, all of it on the loop's thread (posix_spawn: under 1 ms). The vfork child
// runs on the parent's memory and stack, with the parent's thread suspended until the child's
// exec or _exit, as posix_spawn's own child does. It therefore writes nothing of the parent's
// but its own stack frames below this one and errno (which the parent reads only when the start
// failed), and every signal is blocked across the call so that no handler of ours runs in it.
// Not inlined, so that the frames the child writes lie below every frame of the caller.
__attribute__((noinline)) pid_t start_child(const ExecPlan& plan) {
    const pid_t pid = ::vfork();
    if (pid == 0) run_child(plan);
    return pid;
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// What is known of a child that somebody else collected: only that it has ended.
constexpr ExitStatus k_collected_elsewhere{.code = -1, .signal = 0};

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
    // A child already collected: nothing to watch.
    explicit State(const boost::asio::any_io_executor& executor) : exit_watch(executor) {}

    pid_t pid = -1;
    bool leads_group = false;
    // The pidfd, registered with the loop once: it becomes readable when the child has ended.
    // Owned here; closed after the child has been reaped (or killed and reaped). Not open for a
    // child that was collected before the handle existed.
    boost::asio::posix::stream_descriptor exit_watch;
    // Writing end of the child's stdin pipe; owned until close_stdin() or the handle's end.
    Fd stdin_writer;
    std::optional<ExitStatus> reaped;

    int pidfd() { return exit_watch.native_handle(); }

    // Whether the child has ended, without waiting and without reaping it, so that its pid (and
    // with it its process-group id) stays reserved until reap() runs.
    SysResult<bool> ended() {
        siginfo_t info{};
        for (;;) {
            if (::waitid(P_PIDFD, static_cast<id_t>(pidfd()), &info, WEXITED | WNOHANG | WNOWAIT) ==
                0) {
                return info.si_pid != 0;
            }
            // ECHILD: somebody else collected it (the kernel does when SIGCHLD is ignored).
            if (errno == ECHILD) return true;
            if (errno != EINTR) return fail(last_error());
        }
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
            if (::waitid(P_PIDFD, static_cast<id_t>(pidfd()), &info, WEXITED) == 0) {
                reaped = status_of(info);
                break;
            }
            if (errno == ECHILD) {
                reaped = k_collected_elsewhere;
                break;
            }
            // Once the loop has waited on it, the pidfd is non-blocking and a waitid on a child
            // that is still dying does not wait: poll until it has ended, then collect it.
            if (errno == EAGAIN) {
                pollfd ended{.fd = pidfd(), .events = POLLIN, .revents = 0};
                if (::poll(&ended, 1, -1) < 0 && errno != EINTR) return fail(last_error());
                continue;
            }
            if (errno != EINTR) return fail(last_error());
        }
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
    Fd stdin_source;
    Fd stdin_writer;
    if (options.stdin_pipe) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return fail(last_error());
        stdin_source = Fd(ends[0]);
        stdin_writer = Fd(ends[1]);
        stdin_source = ORVEL_TRY(above_standard_streams(std::move(stdin_source)));
    } else {
        stdin_source = ORVEL_TRY(open_null(O_RDONLY));
    }
    Fd null_output = ORVEL_TRY(open_null(O_WRONLY));
    Fd error_reader;
    Fd error_writer;
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return fail(last_error());
        error_reader = Fd(ends[0]);
        error_writer = ORVEL_TRY(above_standard_streams(Fd(ends[1])));
    }

    const std::vector<std::string> candidates = exec_candidates(options.program);
    std::vector<char*> argv =
        c_strings(options.args, options.arg0.empty() ? &options.program : &options.arg0);
    std::vector<char*> envp = c_strings(options.env, nullptr);
    ExecPlan plan;
    for (const std::string& candidate : candidates)
        plan.candidates.push_back(candidate.c_str());
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.stdin_source = stdin_source.get();
    plan.null_output = null_output.get();
    plan.error_writer = error_writer.get();
    rlimit files{};
    plan.descriptor_limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < (1U << 20)
                                ? static_cast<int>(files.rlim_cur)
                                : (1 << 20);
    plan.parent = ::getpid();
    plan.new_process_group = options.new_process_group;
    plan.die_with_parent = options.die_with_parent;

    // Every signal stays blocked from before the child's start until it has put its handlers
    // back to their defaults, so that no handler of ours runs in the child.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = start_child(plan);
    const int start_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return fail(errno_code(start_error));
    error_writer.reset();
    stdin_source.reset();

    // The child has reached its exec or its end: the pipe is at its end, closed by the exec, or
    // carries the errno of what failed. The new program then runs, in its new group when asked.
    int child_error = 0;
    ssize_t got = 0;
    do {
        got = ::read(error_reader.get(), &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    if (got != 0) {
        if (got < 0) child_error = errno;
        if (got > 0 && got != static_cast<ssize_t>(sizeof child_error)) child_error = EIO;
        kill_and_reap(pid);
        return fail(errno_code(child_error));
    }

    // ESRCH: the child has ended already and was collected by somebody else (SIGCHLD ignored).
    const int pidfd = pidfd_open(pid);
    if (pidfd < 0 && errno != ESRCH) {
        int error = errno;
        kill_and_reap(pid);
        return fail(errno_code(error));
    }
    std::unique_ptr<State> state;
    try {
        state = pidfd >= 0 ? std::make_unique<State>(executor, pidfd)
                           : std::make_unique<State>(executor);
    } catch (const boost::system::system_error& e) {
        // Registration with the loop failed; the descriptor is closed and the child collected.
        // Unreaped, the child keeps its pid, so signalling it by pid reaches no other process.
        ::close(pidfd);
        kill_and_reap(pid);
        return fail(errno_code(e.code().value()));
    }
    // Its pid may be another process's by now: the handle never signals it or waits for it.
    if (pidfd < 0) state->reaped = k_collected_elsewhere;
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
    const bool ended = ORVEL_TRY(m_state->ended());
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
        auto ended = state->ended();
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

void set_own_signal_dispositions() {
    for (int number : k_ignored_for_ourselves)
        ::signal(number, SIG_IGN);
    // Ignored, SIGCHLD would have the kernel collect our children itself, and waiting on one
    // would fail: the launcher's choice is not ours.
    ::signal(SIGCHLD, SIG_DFL);
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        out.emplace_back(*entry);
    }
    return out;
}

}  // namespace orvel
