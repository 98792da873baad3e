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
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

extern "C" char** environ;

namespace orvel {

namespace {

namespace asio = boost::asio;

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
    int parent_death_signal = 0;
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
    if (plan.parent_death_signal != 0) {
        if (::prctl(PR_SET_PDEATHSIG, plan.parent_death_signal) != 0) child_fails(plan, errno);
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

// What is known of a child that somebody else collected, or whose end a tracer holds: only that
// it has ended.
constexpr ExitStatus k_status_unknown{.code = -1, .signal = 0};

ExitStatus status_of(const siginfo_t& info) {
    ExitStatus status;
    if (info.si_code == CLD_EXITED) {
        status.code = info.si_status;
    } else {
        status.signal = info.si_status;
    }
    return status;
}

// Whether the descriptor is readable (or hung up) now, without waiting.
bool fired(int fd) {
    pollfd watch{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&watch, 1, 0) > 0;
}

// Where a child is, as one look that waits for nothing finds it.
enum class Stage {
    running,    // or, without an exit watch, not known to have ended
    held,       // ended, but its end cannot be collected yet: a tracer holds it
    collected,  // its status is known
};

// One child of ours until it has been collected. Its pid stays reserved for exactly that long,
// and with it the id of a group it leads.
struct Child {
    explicit Child(const asio::any_io_executor& executor, pid_t child_pid)
        : pid(child_pid), exit_watch(executor) {}

    pid_t pid = -1;
    bool leads_group = false;
    // The pidfd, registered with the loop once: it becomes readable when the child has ended.
    // Owned here, and closed with the record. Not open for a child collected before its handle
    // existed, nor for one whose pidfd could not be opened or registered: such a child is
    // reached by its pid, which stays ours while it is unreaped.
    asio::posix::stream_descriptor exit_watch;
    std::optional<ExitStatus> reaped;

    bool watched() const { return exit_watch.is_open(); }

    int wait_on(siginfo_t& info, int options) {
        info = siginfo_t{};
        if (watched()) {
            return ::waitid(P_PIDFD, static_cast<id_t>(exit_watch.native_handle()), &info, options);
        }
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, options);
    }

    // Whether the whole process has exited, without waiting and without collecting it, so that
    // its pid stays reserved until look() collects it. The watch is readable from that moment
    // on, and stays so whether or not the end has been collected, or can be: a tracer may hold
    // it for as long as it likes. A child without a watch is asked by its pid, which tells of an
    // end only once it can be collected.
    SysResult<bool> ended() {
        if (watched()) return fired(exit_watch.native_handle());
        siginfo_t info{};
        for (;;) {
            if (wait_on(info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid != 0;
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

    // Where the child is, collecting it once it has ended and can be collected; waits for
    // nothing. What is left of a group it leads is killed first, while the group id is still
    // ours. A child that has ended and cannot be collected is held by a tracer: no further event
    // comes for it, and a new wait on its watch would complete at once, again and again, so
    // whoever watches it must not wait on the watch again.
    SysResult<Stage> look() {
        if (reaped) return Stage::collected;
        if (!ORVEL_TRY(ended())) return Stage::running;
        signal_group();
        siginfo_t info{};
        for (;;) {
            if (wait_on(info, WEXITED | WNOHANG) == 0) {
                if (info.si_pid == 0) return Stage::held;
                reaped = status_of(info);
                return Stage::collected;
            }
            if (errno == ECHILD) {
                reaped = k_status_unknown;
                return Stage::collected;
            }
            // Not collectable now, as the empty answer above (a non-blocking pidfd answers so
            // only without WNOHANG, but it has ended either way).
            if (errno == EAGAIN) return Stage::held;
            if (errno != EINTR) return fail(last_error());
        }
    }

    // The status once the child has ended, collecting it when it can. A child whose end a tracer
    // holds has ended all the same, for whoever waits on it: its status is then unknown, and it
    // stays uncollected, its pid reserved, until the record goes to the loop's Reaper.
    SysResult<std::optional<ExitStatus>> end() {
        if (ORVEL_TRY(look()) == Stage::held) return k_status_unknown;
        return reaped;
    }

    SysResult<void> kill() {
        if (reaped) return {};
        signal_group();
        const int sent = watched() ? pidfd_send_signal(exit_watch.native_handle(), SIGKILL)
                                   : ::kill(pid, SIGKILL);
        // ESRCH: the child has ended but is not collected yet, which is the outcome asked for.
        if (sent != 0 && errno != ESRCH) return fail(last_error());
        return {};
    }
};

// The record of a child just started, watched through its pidfd when one can be opened and
// registered with the loop; `unwatched` says why not when that fails.
Child record_of(const asio::any_io_executor& executor, pid_t pid, std::error_code& unwatched) {
    Child child(executor, pid);
    const int pidfd = pidfd_open(pid);
    if (pidfd < 0) {
        // ESRCH: the child has ended already and was collected by somebody else (SIGCHLD
        // ignored). Its pid may be another process's by now: it is never signalled or waited
        // for.
        if (errno == ESRCH) {
            child.reaped = k_status_unknown;
        } else {
            unwatched = last_error();
        }
        return child;
    }
    boost::system::error_code error;
    child.exit_watch.assign(pidfd, error);
    if (error) {
        ::close(pidfd);
        unwatched = errno_code(error.value());
    }
    return child;
}

constexpr std::chrono::milliseconds k_first_retry{10};
constexpr std::chrono::milliseconds k_last_retry{1000};

// The loop's children that were killed on drop but could not be collected at once: still dying,
// or held by a tracer that has not collected their end. Each is tried again when its exit watch
// fires. Once the watch has fired and the child still cannot be collected (or it has no watch),
// no further event is to be relied on, so a timer that backs off tries again. The loop thus
// never waits or spins on them, and each keeps its pid reserved until it is collected. When the
// loop ends, those left are let go without waiting: whoever adopts them collects them.
class Reaper : public asio::execution_context::service {
  public:
    static inline asio::execution_context::id id;

    explicit Reaper(asio::execution_context& context) : service(context) {}

    // The loop's own. Made with its first child, after the loop's reactor, so that it is shut
    // down before the reactor and the scheduler: a handle dropped while those destroy what
    // waits on them finds it shut down and hands it nothing more.
    static Reaper& of(const asio::any_io_executor& executor) {
        return asio::use_service<Reaper>(
            asio::query(executor, asio::execution::context_as<asio::execution_context&>));
    }

    // Takes a child that has been sent SIGKILL and could not be collected yet.
    void adopt(Child child) {
        if (m_shut_down) return;
        m_orphans.emplace_back(std::move(child));
        try_collect(std::prev(m_orphans.end()));
    }

  private:
    struct Orphan {
        explicit Orphan(Child dying)
            : child(std::move(dying)), retry(child.exit_watch.get_executor()) {}
        Child child;
        asio::steady_timer retry;
        std::chrono::milliseconds delay = k_first_retry;
    };
    using Entry = std::list<Orphan>::iterator;

    void shutdown() override {
        m_shut_down = true;
        m_orphans.clear();
    }

    void try_collect(Entry orphan) {
        Child& child = orphan->child;
        auto stage = child.look();
        // Collected, or beyond what trying again could mend.
        if (!stage || *stage == Stage::collected) {
            m_orphans.erase(orphan);
            return;
        }
        if (*stage == Stage::held || !child.watched()) {
            retry_later(orphan);
            return;
        }
        // Not ended yet: the watch fires when it has. Looked at just before, so no end slips
        // between the look and the wait.
        child.exit_watch.async_wait(asio::posix::descriptor_base::wait_read,
                                    [this, orphan](const boost::system::error_code& error) {
                                        if (error == asio::error::operation_aborted) return;
                                        if (error) {
                                            retry_later(orphan);
                                        } else {
                                            try_collect(orphan);
                                        }
                                    });
    }

    void retry_later(Entry orphan) {
        orphan->retry.expires_after(orphan->delay);
        orphan->delay = std::min(orphan->delay * 2, k_last_retry);
        orphan->retry.async_wait([this, orphan](const boost::system::error_code& error) {
            if (!error) try_collect(orphan);
        });
    }

    std::list<Orphan> m_orphans;
    bool m_shut_down = false;
};

}  // namespace

struct ChildProcess::State {
    State(Child started, Reaper& loop_reaper) : child(std::move(started)), reaper(&loop_reaper) {}

    Child child;
    // Writing end of the child's stdin pipe; owned until close_stdin() or the handle's end.
    Fd stdin_writer;
    // Where the child goes when the handle is dropped before it could be collected: its loop's.
    Reaper* reaper;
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
    Child& child = m_state->child;
    if (child.reaped) return;
    (void)child.kill();
    // SIGKILL cannot be caught, but dying takes a moment, and a tracer may hold the end for as
    // long as it likes: what cannot be collected now, the loop collects later.
    auto stage = child.look();
    if (stage && *stage != Stage::collected) m_state->reaper->adopt(std::move(child));
}

SysResult<ChildProcess> ChildProcess::spawn(const asio::any_io_executor& executor,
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
    plan.parent_death_signal = options.parent_death_signal;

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

    // The handle owns the child from here on: should the start fail below, dropping the handle
    // kills the child and has it collected, at once or later on the loop.
    std::error_code unwatched;
    Child started = record_of(executor, pid, unwatched);
    started.leads_group = options.new_process_group;
    ChildProcess child(std::make_unique<State>(std::move(started), Reaper::of(executor)));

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
        return fail(errno_code(child_error));
    }
    // Without its exit watch the loop could never wait for it.
    if (unwatched) return fail(unwatched);
    child.m_state->stdin_writer = std::move(stdin_writer);
    return child;
}

pid_t ChildProcess::pid() const {
    return m_state->child.pid;
}

SysResult<std::optional<ExitStatus>> ChildProcess::try_wait() {
    return m_state->child.end();
}

asio::awaitable<SysResult<ExitStatus>> ChildProcess::wait() {
    Child& child = m_state->child;
    for (;;) {
        // Looked at before every wait, so that an end that came while nobody waited is found
        // without relying on the watch to report it; between this look and the wait below the
        // (single-threaded) loop handles no events, so no end slips through. A watch that has
        // fired stays readable and would complete every new wait at once: once it has fired,
        // the look finds an end, collected or held, and the watch is not waited on again.
        auto ended = child.end();
        if (!ended) co_return fail(ended.error());
        if (*ended) co_return **ended;
        auto [ec] = co_await child.exit_watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                                         asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail(errno_code(ec.value()));
    }
}

SysResult<void> ChildProcess::kill() {
    return m_state->child.kill();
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
