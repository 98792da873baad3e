// Hashing a file on two threads. A single thread that reads and hashes in turn reaches only
// about 0.7 of SHA-256's in-memory speed on a page-cached file (mmap about 0.6): the copy out of
// the page cache and the hash do not overlap. Here the calling thread copies the next blocks
// while a thread of the check's own hashes. The blocks are 128 KiB and there are four of them, so
// the ring stays in the cores' caches; blocks of 1 MiB and more fall back to about 0.67.

#include "support/file_digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <openssl/evp.h>

#include "support/result.hpp"

namespace orvel {
namespace {

constexpr std::size_t k_block_size = 131'072;
constexpr std::uint64_t k_blocks = 4;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// One read of up to `size` bytes: the count, or the negated error number.
ssize_t read_some(int fd, unsigned char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return n >= 0 ? n : -errno;
    }
}

// The buffers between the reader and the hasher. Block i lives in buffer i % k_blocks; the
// reader may fill block i once block i - k_blocks has been hashed. A block's length is its byte
// count, 0 for the end of the file or the negated errno of a failed read; either of the last two
// ends the reader.
class BlockRing {
  public:
    unsigned char* buffer(std::uint64_t block) const {
        return m_memory.get() + (block % k_blocks) * k_block_size;
    }

    // The reader: false once stopped, true when block `i`'s buffer is free. Reading outpaces
    // hashing, so the ring is mostly full; a reader that finds it full sleeps until half of it is
    // free, which wakes it once per two blocks rather than once per block.
    bool wait_free(std::uint64_t i) {
        std::unique_lock lock(m_mutex);
        if (!m_stopped && i - m_hashed >= k_blocks) {
            m_wake_reader_at = i - k_blocks / 2;
            m_freed.wait(lock, [&] { return m_stopped || m_hashed >= m_wake_reader_at; });
            m_wake_reader_at = k_nobody_waits;
        }
        return !m_stopped;
    }
    void publish(std::uint64_t i, ssize_t length) {
        {
            const std::lock_guard lock(m_mutex);
            m_lengths[i % k_blocks] = length;
            m_filled = i + 1;
        }
        m_filled_cv.notify_one();
    }

    // The hasher: block `i`'s length, or nothing once stopped.
    std::optional<ssize_t> wait_filled(std::uint64_t i) {
        std::unique_lock lock(m_mutex);
        m_filled_cv.wait(lock, [&] { return m_stopped || m_filled > i; });
        if (m_stopped) return std::nullopt;
        return m_lengths[i % k_blocks];
    }
    void release(std::uint64_t i) {
        bool wake = false;
        {
            const std::lock_guard lock(m_mutex);
            m_hashed = i + 1;
            wake = m_hashed == m_wake_reader_at;
        }
        if (wake) m_freed.notify_one();
    }

    // Wakes both sides for good; from any thread.
    void stop() {
        {
            const std::lock_guard lock(m_mutex);
            m_stopped = true;
        }
        m_freed.notify_all();
        m_filled_cv.notify_all();
    }

  private:
    // The four buffers, owned by the ring, which lives in sha256_of_file's frame: freed when it
    // returns, after both threads are done with them.
    std::unique_ptr<unsigned char[]> m_memory =
        std::make_unique_for_overwrite<unsigned char[]>(k_blocks * k_block_size);
    std::mutex m_mutex;
    std::condition_variable m_freed;      // the reader waits here for a free buffer
    std::condition_variable m_filled_cv;  // the hasher waits here for the next block
    std::uint64_t m_filled = 0;           // blocks published
    std::uint64_t m_hashed = 0;           // blocks released
    static constexpr std::uint64_t k_nobody_waits = ~std::uint64_t{0};
    std::uint64_t m_wake_reader_at = k_nobody_waits;  // the m_hashed the sleeping reader waits for
    std::array<ssize_t, k_blocks> m_lengths{};
    bool m_stopped = false;
};

void read_blocks(int fd, BlockRing& ring) {
    for (std::uint64_t i = 0; ring.wait_free(i); ++i) {
        const ssize_t n = read_some(fd, ring.buffer(i), k_block_size);
        ring.publish(i, n);
        if (n <= 0) return;
    }
}

// All of OpenSSL's use stays on this thread, whose own OpenSSL state is freed when it ends.
std::expected<Sha256Digest, std::error_code> hash_blocks(BlockRing& ring) {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return std::unexpected(std::make_error_code(std::errc::not_supported));
    }
    for (std::uint64_t i = 0;; ++i) {
        const std::optional<ssize_t> length = ring.wait_filled(i);
        if (!length) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
        if (*length < 0) {
            return fail(errno_code(static_cast<int>(-*length)));
        }
        if (*length == 0) break;
        if (EVP_DigestUpdate(ctx.get(), ring.buffer(i), static_cast<std::size_t>(*length)) != 1) {
            return std::unexpected(std::make_error_code(std::errc::not_supported));
        }
        ring.release(i);
    }
    Sha256Digest digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size()) {
        return std::unexpected(std::make_error_code(std::errc::not_supported));
    }
    return digest;
}

}  // namespace

std::expected<Sha256Digest, std::error_code> sha256_of_file(int fd, std::stop_token stop) {
    // A larger read-ahead for a file that is not in the page cache yet; advice only.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    BlockRing ring;
    // A stop wakes a side waiting for the other; each side is then done within the block it is
    // reading or hashing.
    const std::stop_callback on_stop(stop, [&ring] { ring.stop(); });
    std::expected<Sha256Digest, std::error_code> digest =
        std::unexpected(std::make_error_code(std::errc::operation_canceled));
    std::thread hasher;
    try {
        hasher = std::thread([&ring, &digest] {
            digest = hash_blocks(ring);
            // The reader may wait for a buffer that will no longer be hashed.
            ring.stop();
        });
    } catch (const std::system_error& e) {
        return std::unexpected(e.code());
    }
    read_blocks(fd, ring);
    hasher.join();
    return digest;
}

}  // namespace orvel
