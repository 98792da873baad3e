#pragma once
// The runtime directory and its lock, and the model files under the data root.

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ai/error.hpp"
#include "local/catalog.hpp"
#include "support/files.hpp"

namespace orvel::local {

// Creates the directory and missing parents, then sets its own mode to 0700 (also when it
// existed). Io on failure.
Result<void> private_dir(const std::filesystem::path& dir);
// Opens (creating, never truncating, close-on-exec) read-write and sets mode 0600. Io on failure.
Result<Fd> lock_file(const std::filesystem::path& path);
std::string already_running_message();

class ModelStore {
  public:
    explicit ModelStore(std::filesystem::path root) : m_root(std::move(root)) {}
    // root / "models" / sha256 / file
    std::filesystem::path path(const CatalogModel& model) const;
    // The path when the file is a regular file of the exact size whose SHA-256 matches;
    // ModelUnavailable "<id>: download or repair the model in Settings" otherwise (a wrong size
    // is seen from the file's status, without reading); Io when it cannot be opened or read.
    // Status, open, reads and the digest all run off the loop, in one job on the blocking pool.
    // Safe to abandon: a cancellation (any type) stops the check within one block and yields Io;
    // the file and the buffers are released before this returns.
    boost::asio::awaitable<Result<std::filesystem::path>> verify(const CatalogModel& model) const;

  private:
    std::filesystem::path m_root;
};

}  // namespace orvel::local
