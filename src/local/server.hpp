#pragma once
// The server mode: start-up and the accept loop.

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "ai/error.hpp"

namespace orvel::local {

struct ServerConfig {
    std::filesystem::path root;
    std::filesystem::path engine_path;
};

// Runs until the worker ends: nothing after its normal (idle) end, an error for every failure.
boost::asio::awaitable<Result<void>> serve(ServerConfig config);

}  // namespace orvel::local
