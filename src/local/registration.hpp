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

// Atomically replaces <dir>/runtime.json: new <uuid>.json (create-new, 0600 before writing),
// full write, full flush, close, rename. Write, flush and rename run on the blocking pool.
boost::asio::awaitable<Result<void>> write_registration(const std::filesystem::path& dir,
                                                        const Registration& registration);

}  // namespace orvel::local
