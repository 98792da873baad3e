#pragma once
// A process of the test's own that seizes another with ptrace and then only sleeps: the traced
// process runs on, but once it has ended its end stays with the tracer, and its parent cannot
// collect it, until the tracer exits. As a debugger left attached does.

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace orvel::test {

class Tracer {
  public:
    // Holds `traced` for `hold` at most. The fork's child makes only async-signal-safe calls, so
    // a test with threads of its own may use it.
    Tracer(pid_t traced, std::chrono::seconds hold) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            int error = ::ptrace(PTRACE_SEIZE, traced, nullptr, nullptr) == 0 ? 0 : errno;
            (void)!::write(ends[1], &error, sizeof error);
            const timespec rest{.tv_sec = static_cast<time_t>(hold.count()), .tv_nsec = 0};
            if (error == 0) ::nanosleep(&rest, nullptr);
            ::_exit(0);
        }
        ::close(ends[1]);
        if (m_pid > 0 && ::read(ends[0], &m_error, sizeof m_error) != sizeof m_error) m_error = EIO;
        ::close(ends[0]);
    }
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;
    ~Tracer() { release(); }

    // 0 once the process is seized.
    int error() const { return m_error; }

    void release() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

  private:
    pid_t m_pid = -1;
    int m_error = ECHILD;
};

}  // namespace orvel::test
