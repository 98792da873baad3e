// The model files under the data root: where they lie and whether they are whole.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "local/model_store.hpp"
#include "support/blocking.hpp"
#include "support/files.hpp"

namespace orvel::local {
namespace {

// One read of the digest loop: large enough to keep the per-read round trip through the pool
// small against the hashing, small enough that the loop thread is never held long.
constexpr std::size_t k_read_size = 131'072;

AiError verification_failure(const CatalogModel& model) {
    return AiError::model_unavailable(std::string(model.id) +
                                      ": download or repair the model in Settings");
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The size of the regular file at `path` (links followed), or nothing when its status cannot be
// read or it is something else.
std::optional<std::uint64_t> regular_file_size(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

Result<Fd> open_for_reading(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(AiError::from_errno(errno));
    return Fd(fd);
}

// One read of up to `size` bytes: the count, or the negated error number.
ssize_t read_some(int fd, unsigned char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return n >= 0 ? n : -errno;
    }
}

std::string to_hex(const unsigned char* digest, unsigned int size) {
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (unsigned int i = 0; i < size; ++i) {
        out += k_hex[digest[i] >> 4];
        out += k_hex[digest[i] & 0xF];
    }
    return out;
}

}  // namespace

std::filesystem::path ModelStore::path(const CatalogModel& model) const {
    return m_root / "models" / model.sha256 / model.file;
}

boost::asio::awaitable<Result<std::filesystem::path>> ModelStore::verify(
    const CatalogModel& model) const {
    std::filesystem::path file_path = path(model);
    // The jobs borrow the path, which outlives them in this frame. (Jobs that own objects with
    // destructors would be temporaries of the co_await expression, which GCC 12 may destroy
    // twice.)
    const char* const c_path = file_path.c_str();

    // The size first: a file of the wrong size is refused without reading it.
    const auto size = co_await run_blocking([c_path] { return regular_file_size(c_path); });
    if (!size || *size != model.size) co_return fail(verification_failure(model));

    auto opened = co_await run_blocking([c_path] { return open_for_reading(c_path); });
    if (!opened) co_return fail(std::move(opened).error());
    const Fd file = std::move(*opened);

    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        co_return fail(AiError::io("SHA-256 is not available"));
    }
    // Two buffers: while this task hashes one block, the pool reads the next into the other, so
    // the round trip of each read through the pool hides behind the hashing and the check runs
    // at the hash's own speed. The hashing stays on this task; the pool only waits on the kernel.
    std::array<std::vector<unsigned char>, 2> buffers{std::vector<unsigned char>(k_read_size),
                                                      std::vector<unsigned char>(k_read_size)};
    const int fd = file.get();
    auto read_into = [fd](unsigned char* data) -> boost::asio::awaitable<ssize_t> {
        co_return co_await run_blocking([fd, data] { return read_some(fd, data, k_read_size); });
    };
    ssize_t n = co_await read_into(buffers[0].data());
    std::size_t current = 0;
    const auto executor = co_await boost::asio::this_coro::executor;
    while (n > 0) {
        unsigned char* const next = buffers[1 - current].data();
        const unsigned char* const data = buffers[current].data();
        const auto length = static_cast<std::size_t>(n);
        EVP_MD_CTX* const md = ctx.get();
        auto hash = [md, data, length]() -> boost::asio::awaitable<bool> {
            co_return EVP_DigestUpdate(md, data, length) == 1;
        };
        // The read is started first, then the hashing runs here while it is in flight; the group
        // ends when both have, also when this task is abandoned, so no read outlives the buffers.
        auto group = boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(executor, read_into(next), boost::asio::deferred),
            boost::asio::co_spawn(executor, hash(), boost::asio::deferred));
        auto [order, read_error, next_n, hash_error, hashed] = co_await group.async_wait(
            boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
        if (read_error) std::rethrow_exception(read_error);
        if (hash_error) std::rethrow_exception(hash_error);
        if (!hashed) co_return fail(AiError::io("SHA-256 computation failed"));
        n = next_n;
        current = 1 - current;
    }
    if (n < 0) co_return fail(AiError::from_errno(static_cast<int>(-n)));
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &digest_size) != 1) {
        co_return fail(AiError::io("SHA-256 computation failed"));
    }
    if (to_hex(digest.data(), digest_size) != model.sha256) {
        co_return fail(verification_failure(model));
    }
    co_return file_path;
}

}  // namespace orvel::local
