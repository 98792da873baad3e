#pragma once
// The neutral description of one generation request and the interface of a chat backend.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ai/error.hpp"

namespace orvel {

namespace json {
class Value;
}

enum class ChatRole : std::uint8_t { User, Assistant };

struct ChatTurn {
    ChatRole role = ChatRole::User;
    std::string content;
    bool cached = false;  // read and carried; nothing acts on it
};

struct ChatRequest {
    std::string system;
    std::vector<ChatTurn> turns;
    std::uint32_t max_tokens = 0;
};

// Reads a request in its JSON form: an object ("system", "turns", "max_tokens"; other keys
// ignored, a known key twice refused) or an array in field order; turns and roles likewise.
// Copies the strings out of the tree. Parse on any refusal, without the reader's wording.
Result<ChatRequest> read_chat_request(json::Value value);
// The same from one JSON text, read strictly (see json::parse_tree).
Result<ChatRequest> parse_chat_request(std::string_view text);

// Called once per non-empty piece of generated text, in order, on the driving task.
using DeltaCallback = std::function<void(std::string_view piece)>;

class ChatModel {
  public:
    virtual ~ChatModel() = default;
    // Yields the whole answer (the concatenation of the pieces) or one error. Borrows the model
    // and the callback until it ends; safe to abandon at any await (no callback afterwards).
    virtual boost::asio::awaitable<Result<std::string>> stream(ChatRequest request,
                                                               const DeltaCallback& on_delta) = 0;
};

}  // namespace orvel
