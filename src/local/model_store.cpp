// The model files under the data root: where they lie and whether they are whole.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>

#include "local/model_store.hpp"
#include "support/blocking.hpp"
#include "support/file_digest.hpp"
#include "support/files.hpp"
#include "support/result.hpp"

namespace orvel::local {
namespace {

AiError verification_failure(const CatalogModel& model) {
    return AiError::model_unavailable(std::string(model.id) +
                                      ": download or repair the model in Settings");
}

// The size of the regular file at `path` (links followed), or nothing when its status cannot be
// read or it is something else.
std::optional<std::uint64_t> regular_file_size(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// What the pool finds: the digest of a regular file of the expected size; nothing for a file
// that is missing, not regular or of another size (refused by its status, unread); or the error
// that stopped the check.
using FileCheck = std::expected<std::optional<Sha256Digest>, std::error_code>;

FileCheck check_file(const char* path, std::uint64_t expected_size, std::stop_token stop) {
    const auto size = regular_file_size(path);
    if (!size || *size != expected_size) return std::optional<Sha256Digest>();
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(last_error());
    const Fd file(fd);  // closed here, on the pool, before the caller resumes
    auto digest = sha256_of_file(file.get(), std::move(stop));
    if (!digest) return std::unexpected(digest.error());
    return std::optional<Sha256Digest>(*digest);
}

std::string to_hex(const Sha256Digest& digest) {
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * digest.size());
    for (const unsigned char byte : digest) {
        out += k_hex[byte >> 4];
        out += k_hex[byte & 0xF];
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
    // The job borrows the path, which outlives it in this frame: an abandoned check is waited
    // for. (A job owning objects with destructors would be a temporary of the co_await
    // expression, which GCC 12 may destroy twice.)
    const char* const c_path = file_path.c_str();
    const std::uint64_t size = model.size;
    // The whole check is one job on the blocking pool, the digest included: hashing a large
    // model takes seconds of CPU, which must not hold the loop thread.
    const FileCheck checked = co_await run_blocking_stoppable(
        [c_path, size](std::stop_token stop) { return check_file(c_path, size, std::move(stop)); });
    if (!checked) {
        // Exactly the hash's own code, not a read's EOPNOTSUPP.
        if (checked.error() == std::make_error_code(std::errc::not_supported)) {
            co_return fail(AiError::io("SHA-256 computation failed"));
        }
        // An open or read error, or the caller's cancellation: Io like the others.
        co_return fail(AiError::from(checked.error()));
    }
    if (!*checked || to_hex(**checked) != model.sha256) co_return fail(verification_failure(model));
    co_return file_path;
}

}  // namespace orvel::local
