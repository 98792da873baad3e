/*
 * Starts a program with posix_spawn, with stdin wired to a pipe or /dev/null and stdout and stderr
 * wired to temporary files made by mkstemp, and keeps a pidfd for the child. wait_for polls that
 * pidfd with a bound, reaps the child with waitid and caches the exit, so running, later waits and
 * the destructor all see the same result. The destructor kills and reaps a child that has no
 * cached exit, then removes both capture files. A missing file reads as empty, which is what
 * await_file and await_registration poll on.
 */
#include "system/program_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

extern "C" char** environ;

namespace orvel::test {

namespace {

// Makes an empty file by mkstemp and closes it at once; the child later opens it by name as its
// stdout or stderr, and the test reads it by name after the child has written.
std::filesystem::path capture_file(const char* what) {
    std::string templ =
        (std::filesystem::temp_directory_path() / ("orvel-run-" + std::string(what) + "-XXXXXX"))
            .string();
    int fd = ::mkstemp(templ.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    return templ;
}

// The pointers borrow from `strings`, so the vector of strings must outlive every use of the
// result; the trailing nullptr ends the list as execve-style calls require.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (const auto& s : strings)
        out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// CLD_EXITED puts the exit status in si_status; for a child ended by SIGKILL, si_status holds 9
// and is kept as `signal`, leaving `code` at -1.
Exit exit_of(const siginfo_t& info) {
    Exit e;
    if (info.si_code == CLD_EXITED) {
        e.code = info.si_status;
    } else {
        e.signal = info.si_status;
    }
    return e;
}

}  // namespace

RunningProgram::RunningProgram(const std::filesystem::path& program,
                               const std::vector<std::string>& args, const LaunchOptions& options)
    : m_out(capture_file("out")), m_err(capture_file("err")) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_ends[2] = {-1, -1};
    if (options.stdin_pipe) {
        // O_CLOEXEC keeps either pipe end from leaking into the child under its own number; dup2
        // onto 0 gives the child a descriptor without that flag.
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[0], 0);
        m_stdin = pipe_ends[1];
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    // The spawn actions run in order, so a fd listed in close_fds is closed after these opens,
    // which is how a child starts with 0, 1 or 2 closed.
    posix_spawn_file_actions_addopen(&actions, 1, m_out.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions, 2, m_err.c_str(), O_WRONLY | O_TRUNC, 0);
    for (int fd : options.close_fds)
        posix_spawn_file_actions_addclose(&actions, fd);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    std::vector<std::string> argv_strings{program.string()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    auto argv = c_strings(argv_strings);
    std::vector<char*> envp;
    // An empty env passes on the test's own environment pointers unchanged.
    if (options.env.empty()) {
        for (char** e = environ; *e != nullptr; ++e)
            envp.push_back(*e);
        envp.push_back(nullptr);
    } else {
        envp = c_strings(options.env);
    }
    int rc = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its read end, so closing the write end through close_stdin gives the child
    // end-of-file.
    if (pipe_ends[0] >= 0) ::close(pipe_ends[0]);
    if (rc != 0) throw std::runtime_error("cannot start " + program.string());
    // The pidfd becomes readable when the child exits, which lets wait_for poll with a timeout
    // instead of blocking in waitid.
    m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0U));
    if (m_pidfd < 0) throw std::runtime_error("pidfd_open failed");
}

RunningProgram::~RunningProgram() {
    // SIGKILL and then waitid reap the child, so no zombie is left and any lock it held is
    // released before the next step of a test.
    if (m_pid > 0 && !m_exit) {
        ::kill(m_pid, SIGKILL);
        siginfo_t info{};
        ::waitid(P_PIDFD, static_cast<id_t>(m_pidfd), &info, WEXITED);
    }
    if (m_pidfd >= 0) ::close(m_pidfd);
    close_stdin();
    std::error_code ec;
    std::filesystem::remove(m_out, ec);
    std::filesystem::remove(m_err, ec);
}

void RunningProgram::close_stdin() {
    if (m_stdin >= 0) ::close(m_stdin);
    m_stdin = -1;
}

std::optional<Exit> RunningProgram::wait_for(std::chrono::milliseconds limit) {
    // Once reaped, the child cannot be waited on again, so the cached exit is returned.
    if (m_exit) return m_exit;
    pollfd entry{.fd = m_pidfd, .events = POLLIN, .revents = 0};
    // A timeout of 0 makes a non-blocking check; both a timeout and a poll error give nullopt.
    if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(m_pidfd), &info, WEXITED) != 0) return std::nullopt;
    m_exit = exit_of(info);
    return m_exit;
}

bool RunningProgram::running() {
    // Reaps the child if it has ended, so a later wait_for(0ms) returns the cached exit.
    return !wait_for(std::chrono::milliseconds(0));
}

std::string RunningProgram::out() const {
    return read_file(m_out);
}
std::string RunningProgram::err() const {
    return read_file(m_err);
}

Finished run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const LaunchOptions& options) {
    RunningProgram running(program, args, options);
    auto exit = running.wait_for(std::chrono::seconds(20));
    if (!exit) throw std::runtime_error("program did not end within 20 s");
    return Finished{*exit, running.out(), running.err()};
}

std::vector<Finished> run_programs(const std::filesystem::path& program,
                                   const std::vector<std::vector<std::string>>& arg_lists,
                                   const LaunchOptions& options) {
    std::vector<std::unique_ptr<RunningProgram>> running;
    for (const auto& args : arg_lists) {
        // Every program is started before any is waited for, so they all run at once; each wait
        // then gets its own 20 s.
        running.push_back(std::make_unique<RunningProgram>(program, args, options));
    }
    std::vector<Finished> out;
    for (auto& one : running) {
        auto exit = one->wait_for(std::chrono::seconds(20));
        if (!exit) throw std::runtime_error("program did not end within 20 s");
        out.push_back(Finished{*exit, one->out(), one->err()});
    }
    return out;
}

std::string read_file(const std::filesystem::path& path) {
    // A file that cannot be opened yields an empty string rather than an error.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

unsigned file_mode(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows symbolic links; a missing path gives 0, and the mask keeps the set-id and
    // sticky bits along with the permissions.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::optional<std::string> await_file(const std::filesystem::path& path,
                                      std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = read_file(path);
        if (!text.empty()) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

std::filesystem::path runtime_dir_of(const std::filesystem::path& root) {
    return root /
           "runtime-orvel-ai-1.3.0-llama-de5122d879d00d2895c36be7e0cee94105aeeabd-x86_64-metal";
}

std::optional<std::string> await_registration(const std::filesystem::path& root,
                                              RunningProgram& server) {
    const auto path = runtime_dir_of(root) / "runtime.json";
    // Matching the prefix `{"pid":<own pid>,` skips a runtime.json left by another process.
    const std::string own = "{\"pid\":" + std::to_string(server.pid()) + ",";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ends early once the server has exited, so a refused start returns nullopt without waiting
    // the full 10 s.
    while (std::chrono::steady_clock::now() < deadline && server.running()) {
        std::string text = read_file(path);
        if (text.starts_with(own)) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
}

}  // namespace orvel::test
