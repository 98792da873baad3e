#pragma once
// One queued request, handed from a connection task to the inference worker.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/chat.hpp"
#include "local/protocol.hpp"
#include "support/queue.hpp"

namespace orvel::local {

struct EmbedJob {
    std::vector<std::string> inputs;  // accepted by valid_inputs
};
struct GenerateJob {
    ChatRequest request;
    std::optional<nlohmann::json> schema;
    bool stream = false;
};
using JobKind = std::variant<EmbedJob, GenerateJob>;

struct Job {
    std::string model;  // the catalogue id as the client sent it
    JobKind kind;
    UnboundedSender<Reply> reply;  // closed once the connection task has gone
};

}  // namespace orvel::local
