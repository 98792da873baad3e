#pragma once
// Owned file descriptors, whole writes and the full flush of a file to storage.

#include <string_view>
#include <utility>

#include "support/result.hpp"

namespace orvel {

// Sole owner of one open descriptor; closes it on destruction.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset();
    explicit operator bool() const { return m_fd >= 0; }

  private:
    int m_fd = -1;
};

// Writes every byte of `data`, asking again after an interruption or a partial write. The
// system error on failure; EIO when a write accepts no bytes.
SysResult<void> write_all(int fd, std::string_view data);

// Flushes the file's data to permanent storage: F_FULLFSYNC where the platform has it (retried
// while interrupted), fsync otherwise. The system error on failure.
SysResult<void> full_flush(int fd);

}  // namespace orvel
