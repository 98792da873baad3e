#pragma once
// The model files under the data root: where they lie and whether they are whole.

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "ai/error.hpp"
#include "local/catalog.hpp"

namespace orvel::local {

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
