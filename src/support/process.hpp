#pragma once
// Child processes: vfork and exec with an explicit environment and standard streams, an exit watch
// on the event loop, SIGKILL without pid-reuse races, and kill-and-reap when the handle is dropped.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/files.hpp"
#include "support/result.hpp"

namespace orvel {

struct SpawnOptions {
    std::string program;            // path as raw bytes
    std::string arg0;               // argv[0]; the program when empty
    std::vector<std::string> args;  // without argv[0]; raw bytes
    std::vector<std::string> env;   // complete environment, "NAME=value" entries
    bool stdin_pipe = false;  // a pipe whose writing end stays with the handle; else /dev/null
    bool new_process_group = false;  // leader of a new group; kill() then signals the whole group
    // Linux, when non-zero: the kernel sends the child this signal when the *thread* that started
    // it ends, however it ends (PR_SET_PDEATHSIG; kept across an ordinary exec, cleared by the
    // exec of a set-user-ID, set-group-ID or file-capability program). Start such a child from a
    // thread that lives as long as the process, such as the loop's main thread. Elsewhere: no
    // effect.
    int parent_death_signal = 0;
};

// How a child ended: its exit code, or the signal that ended it. Code -1 (no signal): it has
// ended, but its status is unknown: somebody else collected it (the kernel does while SIGCHLD is
// ignored), or a tracer holds its end and nobody can collect it yet.
struct ExitStatus {
    int code = 0;
    int signal = 0;  // non-zero when ended by a signal
};

class ChildProcess {
  public:
    // Starts the child; stdout and stderr go to /dev/null, no other descriptor of ours is
    // inherited, its signal mask is empty, and handled signals and those of
    // set_own_signal_dispositions() are at their defaults. A program name without a
    // slash is searched for in our own PATH, as execvp does. The system error when it cannot be
    // started (missing program, not executable, limits); the child is then killed and reaped as
    // by a dropped handle. Blocks until the child has reached its exec.
    static SysResult<ChildProcess> spawn(const boost::asio::any_io_executor& executor,
                                         const SpawnOptions& options);

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    // Kill-on-drop: a child not yet reaped is sent SIGKILL (its group, when it leads one) and
    // reaped, without waiting: one that cannot be reaped at once (still dying, or held by a
    // tracer) is reaped later by the handle's loop, whose end lets it go unreaped. The group is
    // signalled by the leader's pid, which stays reserved only while the leader is unreaped: the
    // process must not ignore SIGCHLD (set_own_signal_dispositions). The handle must not outlive
    // its loop.
    ~ChildProcess();

    pid_t pid() const;
    // Non-waiting status: the exit status when it has ended (and reaps it when it can), nullopt
    // while it runs. A child whose end a tracer holds has ended, with its status unknown; it
    // keeps its pid until it is collected, which dropping the handle leaves to the loop.
    SysResult<std::optional<ExitStatus>> try_wait();
    // Waits on the loop for the end, as try_wait() sees it. Safe to abandon.
    boost::asio::awaitable<SysResult<ExitStatus>> wait();
    // SIGKILL (to the group when the child leads one). A reaped child is not signalled.
    SysResult<void> kill();
    // Closes the writing end of the stdin pipe (no-op without one).
    void close_stdin();

  private:
    struct State;
    explicit ChildProcess(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// The dispositions every mode of the program sets before anything else: SIGPIPE and SIGXFSZ
// ignored (a write then fails with EPIPE or EFBIG), and SIGCHLD at its default, whatever the
// launcher left, so that our children are ours to collect. Children start with SIGPIPE and
// SIGXFSZ back at their defaults.
void set_own_signal_dispositions();

// The current process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

}  // namespace orvel
