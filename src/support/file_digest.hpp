#pragma once
// The SHA-256 digest of a whole file at the speed of the hash itself.

#include <array>
#include <expected>
#include <stop_token>
#include <system_error>

namespace orvel {

using Sha256Digest = std::array<unsigned char, 32>;

// The SHA-256 of what `fd` yields from its current offset to its end. Blocks the calling thread,
// which fills a ring of four 128 KiB buffers while a hashing thread started here empties it.
// Errors: the failed read's errno (system category); std::errc::operation_canceled once `stop` is
// requested (seen within one block); std::errc::not_supported when SHA-256 is unavailable; the
// thread start's error. On return the hashing thread has ended and the buffers are freed; `fd`
// stays the caller's.
std::expected<Sha256Digest, std::error_code> sha256_of_file(int fd, std::stop_token stop);

}  // namespace orvel
