#pragma once
// The registration record that tells the application how to reach this runtime.

#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ai/error.hpp"

namespace orvel::local {

struct Registration {
    std::string token;
    std::string version;
    std::string engine;
    std::uint32_t pid = 0;
    std::uint16_t port = 0;

    // {"pid":..,"port":..,"token":"..","version":"..","engine":".."}, compact.
    std::string serialize() const;
};

// A random version-4 UUID: 32 lower-case hex digits, or the 36-character hyphenated form.
std::string uuid_v4_hex();
std::string uuid_v4_hyphenated();
// Two UUIDs' 32-digit forms, one after the other: 64 lower-case hex digits.
std::string make_token();

// "<dir>/runtime-orvel-ai-1.3.0-<engine build id>"
std::filesystem::path runtime_dir(const std::filesystem::path& root);

// Removes every regular file named as a temporary record from the directory `dir`. Only the
// holder of the directory's lock writes those, so for the holder any present is a leftover of
// a start that was killed, with a copy of its token. Every other entry is left alone; failures
// are ignored (nothing depends on the clean-up).
void remove_leftover_records(int dir);

// Atomically replaces runtime.json in the directory `dir` (a descriptor the caller keeps open
// until this completes): new <uuid>.json (create-new, never through a link, 0600 before
// writing), full write, full flush, close, rename, all relative to `dir`. Write, flush and
// rename run on the blocking pool. The system error as Io on failure; a failure after the
// temporary record was created removes it, so no copy of the token is left behind.
boost::asio::awaitable<Result<void>> write_registration(int dir, const Registration& registration);

}  // namespace orvel::local
