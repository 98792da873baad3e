#include "local/registration.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <utility>

#include "local/version.hpp"
#include "support/blocking.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace orvel::local {

namespace {

// The directory name carries the version with a hyphen where the version has a slash.
constexpr std::string_view k_runtime_dir_prefix = "runtime-orvel-ai-1.3.0-";
constexpr std::string_view k_registration_name = "runtime.json";
// A record is written as "<uuid>" and this, then renamed to its final name.
constexpr std::string_view k_temporary_suffix = ".json";

using UuidBytes = std::array<unsigned char, 16>;

UuidBytes random_uuid() {
    // Straight from the kernel's generator: a UUID needs no more, and the process is spared
    // setting up a user-space generator (time and memory at every start).
    UuidBytes bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n > 0) filled += static_cast<std::size_t>(n);
        if (n < 0 && errno != EINTR) std::terminate();  // only without kernel support
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return bytes;
}

void append_hex(std::string& out, const unsigned char* bytes, std::size_t count) {
    static constexpr char k_digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(k_digits[bytes[i] >> 4]);
        out.push_back(k_digits[bytes[i] & 0x0F]);
    }
}

// The blocking pool must always hand a result back; a job that cannot finish says so as an
// I/O error instead of taking the process down.
template <class F>
Result<void> background(F&& job) {
    try {
        return job();
    } catch (...) {
        return fail(AiError::io("background task failed"));
    }
}

// The temporary record from its creation until it is published under the final name. On every
// other way out (a failed mode change, write, flush or rename, or the frame being destroyed) it
// is removed, so a start that fails leaves no copy of its token behind. The unlink is one short
// call and stays on the calling thread.
class TemporaryRecord {
  public:
    TemporaryRecord(int dir, std::string name) : m_dir(dir), m_name(std::move(name)) {}
    TemporaryRecord(const TemporaryRecord&) = delete;
    TemporaryRecord& operator=(const TemporaryRecord&) = delete;
    ~TemporaryRecord() {
        if (!m_published) ::unlinkat(m_dir, m_name.c_str(), 0);
    }

    void published() { m_published = true; }

  private:
    int m_dir;  // the caller's; kept open by it until write_registration completes
    std::string m_name;
    bool m_published = false;
};

// Whether `name` is that of a temporary record: a hyphenated lower-case UUID, then ".json".
bool is_temporary_record_name(std::string_view name) {
    // 8-4-4-4-12 lower-case hex digits, as uuid_v4_hyphenated() writes them, then the suffix.
    constexpr std::size_t k_uuid_length = 36;
    if (name.size() != k_uuid_length + k_temporary_suffix.size() ||
        !name.ends_with(k_temporary_suffix)) {
        return false;
    }
    for (std::size_t i = 0; i < k_uuid_length; ++i) {
        const char c = name[i];
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (hyphen_place ? c != '-' : !hex) return false;
    }
    return true;
}

}  // namespace

std::string Registration::serialize() const {
    std::string out;
    out.reserve(128);
    out += "{\"pid\":";
    out += std::to_string(pid);
    out += ",\"port\":";
    out += std::to_string(port);
    out += ",\"token\":";
    json::append_string(out, token);
    out += ",\"version\":";
    json::append_string(out, version);
    out += ",\"engine\":";
    json::append_string(out, engine);
    out += '}';
    return out;
}

std::string uuid_v4_hex() {
    UuidBytes bytes = random_uuid();
    std::string out;
    out.reserve(32);
    append_hex(out, bytes.data(), bytes.size());
    return out;
}

std::string uuid_v4_hyphenated() {
    UuidBytes bytes = random_uuid();
    std::string out;
    out.reserve(36);
    append_hex(out, bytes.data(), 4);
    out += '-';
    append_hex(out, bytes.data() + 4, 2);
    out += '-';
    append_hex(out, bytes.data() + 6, 2);
    out += '-';
    append_hex(out, bytes.data() + 8, 2);
    out += '-';
    append_hex(out, bytes.data() + 10, 6);
    return out;
}

std::string make_token() {
    return uuid_v4_hex() + uuid_v4_hex();
}

std::filesystem::path runtime_dir(const std::filesystem::path& root) {
    std::string name(k_runtime_dir_prefix);
    name += k_engine_build_id;
    return root / name;
}

void remove_leftover_records(int dir) {
    // A descriptor of its own for the listing: closing the listing closes it.
    Fd listed(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listed) return;
    DIR* listing = ::fdopendir(listed.get());
    if (listing == nullptr) return;
    listed.release();
    while (const dirent* entry = ::readdir(listing)) {
        if (!is_temporary_record_name(entry->d_name)) continue;
        struct stat status {};
        if (::fstatat(dir, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // A link or anything else under such a name is not ours to remove. Removing a name
        // never reaches what it may point to, so an entry swapped in meanwhile loses only its
        // name, and only inside our own directory.
        if (S_ISREG(status.st_mode)) ::unlinkat(dir, entry->d_name, 0);
    }
    ::closedir(listing);
}

boost::asio::awaitable<Result<void>> write_registration(int dir, const Registration& registration) {
    const std::string temporary = uuid_v4_hyphenated() + std::string(k_temporary_suffix);
    const std::string target(k_registration_name);

    // Creation and the mode change are quick and stay on the calling thread; the file is 0600
    // before a byte of the token reaches it.
    Fd file(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0666));
    if (!file) co_return fail(AiError::from_errno(errno));
    TemporaryRecord unpublished(dir, temporary);
    if (::fchmod(file.get(), 0600) != 0) co_return fail(AiError::from_errno(errno));

    const std::string body = registration.serialize();
    const int fd = file.get();
    // `file` and `body` stay alive in this frame: run_blocking cannot be abandoned mid-call.
    if (auto written = co_await run_blocking(
            [&] { return background([&] { return to_result(write_all(fd, body)); }); });
        !written) {
        co_return written;
    }
    if (auto flushed = co_await run_blocking(
            [&] { return background([&] { return to_result(full_flush(fd)); }); });
        !flushed) {
        co_return flushed;
    }
    file.reset();

    auto renamed = co_await run_blocking([&] {
        return background([&]() -> Result<void> {
            if (::renameat(dir, temporary.c_str(), dir, target.c_str()) != 0) {
                return fail(AiError::from_errno(errno));
            }
            return {};
        });
    });
    if (renamed) unpublished.published();
    co_return renamed;
}

}  // namespace orvel::local
