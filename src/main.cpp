// orvel-ai-runtime: prints its version, runs the server the desktop application talks to, or
// (started by the server itself) watches over one inference engine process.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "ai/error.hpp"
#include "local/owner.hpp"
#include "local/server.hpp"
#include "local/version.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace {

namespace asio = boost::asio;
using namespace orvel;

// A failure that ends the program: its message on stderr, then exit 1 at once. Nothing is shut
// down; the kernel closing our descriptors releases the lock and the engine owner's pipe.
[[noreturn]] void end_with(const AiError& error) {
    (void)write_all(STDERR_FILENO, error.message() + "\n");
    ::_exit(1);
}

// The loop's own descriptors must not take the numbers 0 to 2: a later write "to stderr" would
// land in a socket or the epoll descriptor.
void reopen_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

bool is_absolute(std::string_view path) {
    return !path.empty() && path.front() == '/';
}

asio::awaitable<void> async_main(std::vector<std::string> args) {
    // Only the option word must be text; paths and the engine's arguments stay raw bytes.
    if (args.empty() || !text::is_valid_utf8(args[0])) end_with(AiError::parse());
    const std::string_view mode = args[0];

    if (mode == "--version") {
        std::string line(local::k_runtime_version);
        line += " llama.cpp ";
        line += local::k_engine_commit;
        line += '\n';
        (void)write_all(STDOUT_FILENO, line);
        co_return;
    }

    if (mode == "--engine-owner") {
        // The owner prints nothing in any case, and ends at once: a stdin read may still be
        // pending, and nothing else is left to shut down.
        if (args.size() < 2) ::_exit(2);
        std::string program = std::move(args[1]);
        std::vector<std::string> engine_args(std::make_move_iterator(args.begin() + 2),
                                             std::make_move_iterator(args.end()));
        auto owned = co_await local::run_engine_owner(std::move(program), std::move(engine_args));
        ::_exit(owned ? 0 : 1);
    }

    if (mode == "--root" && args.size() == 4 && args[2] == "--engine") {
        // Checked before anything is created on disk.
        if (!is_absolute(args[1]) || !is_absolute(args[3])) end_with(AiError::bad_url());
        local::ServerConfig config{
            .root = std::move(args[1]),
            .engine_path = std::move(args[3]),
        };
        auto served = co_await local::serve(std::move(config));
        if (!served) end_with(served.error());
        co_return;
    }

    end_with(AiError::parse());
}

}  // namespace

int main(int argc, char** argv) {
    set_own_signal_dispositions();
    reopen_standard_descriptors();

    // One loop thread carries every task; blocking file work goes to its own small pool.
    std::optional<asio::io_context> io;
    try {
        io.emplace(1);
    } catch (const std::exception& e) {
        (void)write_all(STDERR_FILENO,
                        std::string("fatal: Failed building the Runtime: ") + e.what() + "\n");
        ::_exit(101);
    }

    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::exception_ptr fault;
    asio::co_spawn(*io, async_main(std::move(args)), [&](std::exception_ptr e) {
        fault = e;
        // Connection tasks still alive are not waited for: stopping and destroying the loop
        // closes their sockets without a reply.
        io->stop();
    });
    io->run();
    io.reset();
    if (fault) std::rethrow_exception(fault);
    return 0;
}
