#pragma once
// The runtime directory and its lock, and the model files under the data root.

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ai/error.hpp"
#include "local/catalog.hpp"
#include "support/files.hpp"

namespace orvel::local {

// Creates the directory (mode 0700) and missing parents, then sets its own mode to 0700 (also
// when it existed). Io on failure: "<dir> is not a directory owned by this user" when a link
// is in its place or the directory belongs to another user (nothing is created or re-moded
// through it), "Not a directory (os error 20)" for another kind of file in its place.
Result<void> private_dir(const std::filesystem::path& dir);
// Opens (creating, never truncating, never through a link, close-on-exec) read-write and sets
// mode 0600. Io on failure: "<path> is not a regular file owned by this user" for a link
// (dangling or not) in its place, or a file that is not regular, not ours or has other names.
Result<Fd> lock_file(const std::filesystem::path& path);
std::string already_running_message();

class ModelStore {
  public:
    explicit ModelStore(std::filesystem::path root) : m_root(std::move(root)) {}
    // root / "models" / sha256 / file
    std::filesystem::path path(const CatalogModel& model) const;
    // The path when the file is a regular file of the exact size whose SHA-256 matches;
    // ModelUnavailable "<id>: download or repair the model in Settings" otherwise; Io when it
    // cannot be opened or read. Status, open and reads run on the blocking pool.
    boost::asio::awaitable<Result<std::filesystem::path>> verify(const CatalogModel& model) const;

  private:
    std::filesystem::path m_root;
};

}  // namespace orvel::local
