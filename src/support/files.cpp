#include "support/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orvel {

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void Fd::reset() {
    // close() is not retried on EINTR: on Linux the descriptor is released either way, and a
    // retry could close a descriptor another thread has just been given.
    if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
}

SysResult<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        if (n == 0) return fail(errno_code(EIO));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

SysResult<void> full_flush(int fd) {
#ifdef F_FULLFSYNC
    // fsync on macOS only hands the data to the drive; F_FULLFSYNC also empties the drive's
    // cache. It can be interrupted by a signal, in which case it is simply asked again.
    for (;;) {
        if (::fcntl(fd, F_FULLFSYNC) != -1) return {};
        if (errno != EINTR) return fail(last_error());
    }
#else
    for (;;) {
        if (::fsync(fd) == 0) return {};
        if (errno != EINTR) return fail(last_error());
    }
#endif
}

}  // namespace orvel
