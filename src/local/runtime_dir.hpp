#pragma once
// The runtime directory and the lock file that keeps one runtime per data root.

#include <filesystem>
#include <string>

#include "ai/error.hpp"
#include "support/files.hpp"

namespace orvel::local {

// Creates the directory and missing parents, then sets its own mode to 0700 (also when it
// existed). Io on failure.
Result<void> private_dir(const std::filesystem::path& dir);
// Opens (creating, never truncating, close-on-exec) read-write and sets mode 0600. Io on failure.
Result<Fd> lock_file(const std::filesystem::path& path);
std::string already_running_message();

}  // namespace orvel::local
