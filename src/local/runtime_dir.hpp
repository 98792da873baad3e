#pragma once
// The runtime directory and the lock file that keeps one runtime per data root.

#include <filesystem>
#include <string>

#include "ai/error.hpp"
#include "support/files.hpp"

namespace orvel::local {

// Creates the directory (mode 0700) and missing parents, then sets its own mode to 0700 (also
// when it existed), and returns a descriptor of the very directory it checked: everything
// the runtime then puts in it is made relative to that descriptor, never through the path again.
// Io on failure: "<dir> is not a directory owned by this user" when a link is in its place or
// the directory belongs to another user (nothing is created or re-moded through it), "Not a
// directory (os error 20)" for another kind of file in its place.
Result<Fd> private_dir(const std::filesystem::path& dir);
// Opens runtime.oslock in the directory `dir` (a descriptor from private_dir; `dir_path` only
// names it in messages), creating it, never truncating, never through a link, close-on-exec,
// read-write, and sets mode 0600. Io on failure: "<dir_path>/runtime.oslock is not a regular
// file owned by this user" for a link (dangling or not) in its place, or a file that is not
// regular, not ours or has other names.
Result<Fd> lock_file(int dir, const std::filesystem::path& dir_path);
std::string already_running_message();

}  // namespace orvel::local
