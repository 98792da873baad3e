#pragma once
// One queued request, handed from a connection task to the inference worker.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ai/chat.hpp"
#include "local/protocol.hpp"
#include "support/queue.hpp"

namespace orvel::local {

struct EmbedJob {
    std::vector<std::string> inputs;  // accepted by valid_inputs
};
struct GenerateJob {
    ChatRequest request;
    std::optional<std::string> schema;  // compact JSON, keys sorted (GenerateAction::schema)
    bool stream = false;
};
using JobKind = std::variant<EmbedJob, GenerateJob>;

struct Job {
    std::string model;  // the catalogue id as the client sent it
    JobKind kind;
    UnboundedSender<Reply> reply;  // closed once the connection task has gone
};

// The job queue between the connection tasks and the worker: (client id, job).
inline constexpr std::size_t k_job_queue_capacity = 8;
using JobItem = std::pair<std::string, Job>;
using JobSender = Sender<JobItem>;
using JobReceiver = Receiver<JobItem>;

}  // namespace orvel::local
