// The runtime directory and its lock file.
//
// Anyone who can write to the data root (the user, while the program may run as root) could
// plant symbolic links where the runtime directory or the lock file go. Nothing here follows
// one: a link, or an entry that is not ours, is refused before anything is created or re-moded
// through it. The runtime directory's path is looked at once; a link swapped in after that
// check is never seen, as the lock and the record are reached through the checked directory's
// descriptor.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "local/runtime_dir.hpp"

namespace orvel::local {

namespace {

constexpr const char* k_lock_name = "runtime.oslock";

AiError not_own_directory(const std::filesystem::path& dir) {
    return AiError::io(dir.native() + " is not a directory owned by this user");
}

AiError not_own_lock_file(const std::filesystem::path& dir) {
    return AiError::io((dir / k_lock_name).native() + " is not a regular file owned by this user");
}

bool same_entry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Result<Fd> private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    // Missing parents (the data root) get 0777 less the umask and may be reached through links:
    // they are the application's choice. Only the runtime directory itself is held to the rules.
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return fail(AiError::from(ec));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(AiError::from_errno(errno));
    }

    struct stat entry {};
    if (::lstat(dir.c_str(), &entry) != 0) return fail(AiError::from_errno(errno));
    if (!S_ISLNK(entry.st_mode) && !S_ISDIR(entry.st_mode)) {
        // Something else in the directory's place (a file left there): the plain system error,
        // as when it could not be created.
        return fail(AiError::from_errno(ENOTDIR));
    }
    if (S_ISLNK(entry.st_mode) || entry.st_uid != ::geteuid()) {
        return fail(not_own_directory(dir));
    }

    // Re-moded through a descriptor of the very directory just looked at: a link or another
    // directory swapped in since the lstat is refused, not re-moded. An earlier start (or anyone
    // else) may have left it with another mode.
    Fd opened(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) {
        if (errno == ELOOP || errno == ENOTDIR) return fail(not_own_directory(dir));
        return fail(AiError::from_errno(errno));
    }
    struct stat held {};
    if (::fstat(opened.get(), &held) != 0) return fail(AiError::from_errno(errno));
    if (!same_entry(entry, held)) return fail(not_own_directory(dir));
    if (::fchmod(opened.get(), 0700) != 0) return fail(AiError::from_errno(errno));
    return opened;
}

Result<Fd> lock_file(int dir, const std::filesystem::path& dir_path) {
    // Never truncated: the file carries only the lock, and a previous content is left alone.
    // O_NOFOLLOW: a link in its place (dangling or not) fails with ELOOP, so its target is
    // neither created nor opened.
    Fd file(::openat(dir, k_lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        if (errno == ELOOP) return fail(not_own_lock_file(dir_path));
        return fail(AiError::from_errno(errno));
    }
    // A hard link to a file elsewhere would have it re-moded as well: only our own file with
    // no other name is accepted.
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return fail(AiError::from_errno(errno));
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || status.st_nlink != 1) {
        return fail(not_own_lock_file(dir_path));
    }
    if (::fchmod(file.get(), 0600) != 0) return fail(AiError::from_errno(errno));
    return file;
}

std::string already_running_message() {
    return "A compatible runtime is already running.";
}

}  // namespace orvel::local
