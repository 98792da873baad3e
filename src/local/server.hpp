#pragma once
// The server mode: start-up, the accept loop, connection handling and the inference worker.

#include <chrono>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "ai/error.hpp"

namespace orvel::local {

struct ServerConfig {
    std::filesystem::path root;
    std::filesystem::path engine_path;
    std::chrono::seconds idle_timeout{300};
};

// Runs until the worker ends: nothing after its normal (idle) end, an error for every failure.
boost::asio::awaitable<Result<void>> serve(ServerConfig config);

// Byte equality, constant time for texts of equal length.
bool token_matches(std::string_view presented, std::string_view expected);

// BackendUnavailable "The local AI queue is full. Try again after the current tasks finish."
AiError busy();

}  // namespace orvel::local
