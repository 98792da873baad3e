#pragma once
// The engine-owner watchdog: runs the engine and kills it as soon as its own stdin yields
// anything (a byte, its end or an error). On Linux the engine is also killed when the owner dies.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ai/error.hpp"

namespace orvel::local {

// The environment variables passed on to the engine, in order, when set.
inline constexpr const char* k_engine_env_allow_list[] = {
    "PATH", "SystemRoot", "WINDIR", "TEMP", "TMP", "TMPDIR", "LLAMA_API_KEY",
};

// Returns when the engine ended by itself or was killed and reaped; Io when it could not be
// started, killed or waited for.
boost::asio::awaitable<Result<void>> run_engine_owner(std::string program,
                                                      std::vector<std::string> args);

}  // namespace orvel::local
