#pragma once
// Runs a program as a child of the test: raw-byte arguments, a chosen environment, stdin as a
// pipe the test holds (or /dev/null), stdout and stderr captured in files. Every wait is bounded;
// a child still running when its runner is destroyed is killed and reaped.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/proc_status.hpp"

namespace orvel::test {

struct Exit {
    int code = -1;
    int signal = 0;
};

struct LaunchOptions {
    std::vector<std::string> env;  // complete environment; empty means the test's own
    bool stdin_pipe = false;       // else /dev/null
    std::filesystem::path cwd;     // empty: the test's own
    std::vector<int> close_fds;    // closed in the child before exec (to start with 0-2 closed)
};

class RunningProgram {
  public:
    RunningProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const LaunchOptions& options = {});
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t pid() const { return m_pid; }
    // The writing end of the stdin pipe.
    int stdin_fd() const { return m_stdin; }
    void close_stdin();

    // The exit, or nullopt when it is still running after `limit`.
    std::optional<Exit> wait_for(std::chrono::milliseconds limit);
    bool running();
    std::string out() const;
    std::string err() const;

  private:
    pid_t m_pid = -1;
    int m_pidfd = -1;
    int m_stdin = -1;
    std::optional<Exit> m_exit;
    std::filesystem::path m_out;
    std::filesystem::path m_err;
};

// Runs to the end (at most 20 s).
struct Finished {
    Exit exit;
    std::string out;
    std::string err;
};
Finished run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const LaunchOptions& options = {});
// Runs one program per argument list, all at once, each to its end (at most 20 s).
std::vector<Finished> run_programs(const std::filesystem::path& program,
                                   const std::vector<std::vector<std::string>>& arg_lists,
                                   const LaunchOptions& options = {});

std::string read_file(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);
unsigned file_mode(const std::filesystem::path& path);
// Waits (at most `limit`) until `path` exists and is non-empty; its content, or nullopt.
std::optional<std::string> await_file(const std::filesystem::path& path,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10));

// The runtime directory of a data root.
std::filesystem::path runtime_dir_of(const std::filesystem::path& root);
// Waits (at most 10 s, and only while the server runs) until the runtime directory holds the
// server's own runtime.json; its content, or nullopt.
std::optional<std::string> await_registration(const std::filesystem::path& root,
                                              RunningProgram& server);

}  // namespace orvel::test
