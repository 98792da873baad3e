// The model files under the data root: where they lie and whether they are whole.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "local/store.hpp"
#include "support/blocking.hpp"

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
    // The pool thread fills the buffer while this task waits; the hashing runs here, between
    // reads, so the pool only ever waits on the kernel.
    std::vector<unsigned char> buffer(k_read_size);
    for (;;) {
        const ssize_t n = co_await run_blocking(
            [fd = file.get(), data = buffer.data()] { return read_some(fd, data, k_read_size); });
        if (n < 0) co_return fail(AiError::from_errno(static_cast<int>(-n)));
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) {
            co_return fail(AiError::io("SHA-256 computation failed"));
        }
    }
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
