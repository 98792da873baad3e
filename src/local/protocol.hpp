#pragma once
// Messages of the local protocol: the request Envelope with its Action, and the Reply.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/chat.hpp"
#include "ai/error.hpp"

namespace orvel::local {

inline constexpr std::size_t k_max_frame = 1'048'576;

struct PingAction {};
struct EmbedAction {
    std::string client;
    std::string model;
    std::vector<std::string> inputs;
};
struct GenerateAction {
    std::string client;
    std::string model;
    ChatRequest request;
    // The compact JSON of the schema, keys sorted, as it is sent to the engine; null and absent
    // both mean none.
    std::optional<std::string> schema;
    bool stream = false;
};
using Action = std::variant<PingAction, EmbedAction, GenerateAction>;

struct Envelope {
    std::string version;
    std::string token;
    Action action;
};

struct ReadyReply {
    std::string version;
    std::string engine;
};
struct DeltaReply {
    std::string text;
};
struct CompleteReply {
    std::string text;
};
struct EmbeddedReply {
    std::vector<std::vector<float>> vectors;
};
struct FailedReply {
    AiError error;
};
using Reply = std::variant<ReadyReply, DeltaReply, CompleteReply, EmbeddedReply, FailedReply>;

// complete, embedded and failed end a job's replies.
inline bool is_terminal(const Reply& r) {
    return r.index() >= 2;
}

// Strict reader of one frame body: the Envelope (and its Action and ChatRequest), nesting at most
// 127 levels over the whole body. Every refusal is Parse, without the reader's wording.
Result<Envelope> read_envelope(std::string_view body);

// Appends the compact JSON of a reply ("type" first, fields in declared order).
void write_reply(std::string& out, const Reply& reply);

}  // namespace orvel::local
