// The runtime directory and its lock file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "local/runtime_dir.hpp"

namespace orvel::local {

Result<void> private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    // Missing parents get 0777 less the umask; the directory itself is then made private, also
    // when an earlier start (or anyone else) left it with another mode.
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(AiError::from(ec));
    if (::chmod(dir.c_str(), 0700) != 0) return fail(AiError::from_errno(errno));
    return {};
}

Result<Fd> lock_file(const std::filesystem::path& path) {
    // Never truncated: the file carries only the lock, and a previous content is left alone.
    Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!file) return fail(AiError::from_errno(errno));
    if (::fchmod(file.get(), 0600) != 0) return fail(AiError::from_errno(errno));
    return file;
}

std::string already_running_message() {
    return "A compatible runtime is already running.";
}

}  // namespace orvel::local
