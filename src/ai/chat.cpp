#include "ai/chat.hpp"

#include <array>
#include <limits>

#include "support/json_tree.hpp"

namespace orvel {
namespace {

using json::Kind;
using json::Value;

// Every refusal is the same Parse: which key or type was wrong is never shown to anyone.
std::unexpected<AiError> refuse() {
    return fail(AiError::parse());
}

Result<std::string> take_string(Value& v) {
    if (!v.is_string()) return refuse();
    return std::move(v.text);
}

Result<ChatRole> read_role(const Value& v) {
    std::string_view name;
    if (v.is_string()) {
        name = v.text;
    } else if (v.is_object() && v.keys.size() == 1) {
        // The role as a one-key object whose value is null or an empty object.
        const Value& inner = v.items[0];
        const bool empty = inner.kind == Kind::Null || (inner.is_object() && inner.keys.empty());
        if (!empty) return refuse();
        name = v.keys[0];
    } else {
        return refuse();
    }
    if (name == "user") return ChatRole::User;
    if (name == "assistant") return ChatRole::Assistant;
    return refuse();
}

Result<ChatTurn> read_turn(Value& v) {
    Value* role = nullptr;
    Value* content = nullptr;
    Value* cached = nullptr;
    if (v.is_object()) {
        static constexpr std::string_view k_names[] = {"role", "content", "cached"};
        std::array<Value*, 3> found{};
        if (!json::find_members(v, k_names, found, true)) return refuse();
        role = found[0];
        content = found[1];
        cached = found[2];
    } else if (v.is_array() && (v.items.size() == 2 || v.items.size() == 3)) {
        role = &v.items[0];
        content = &v.items[1];
        if (v.items.size() == 3) cached = &v.items[2];
    } else {
        return refuse();
    }
    if (role == nullptr || content == nullptr) return refuse();
    ChatTurn turn;
    turn.role = ORVEL_TRY(read_role(*role));
    turn.content = ORVEL_TRY(take_string(*content));
    if (cached != nullptr) {
        if (cached->kind != Kind::Boolean) return refuse();
        turn.cached = cached->boolean;
    }
    return turn;
}

}  // namespace

Result<ChatRequest> read_chat_request(json::Value&& v) {
    Value* system = nullptr;
    Value* turns = nullptr;
    Value* max_tokens = nullptr;
    if (v.is_object()) {
        static constexpr std::string_view k_names[] = {"system", "turns", "max_tokens"};
        std::array<Value*, 3> found{};
        if (!json::find_members(v, k_names, found, true)) return refuse();
        system = found[0];
        turns = found[1];
        max_tokens = found[2];
    } else if (v.is_array() && v.items.size() == 3) {
        system = &v.items[0];
        turns = &v.items[1];
        max_tokens = &v.items[2];
    } else {
        return refuse();
    }
    if (system == nullptr || turns == nullptr || max_tokens == nullptr) return refuse();

    ChatRequest request;
    request.system = ORVEL_TRY(take_string(*system));
    if (!turns->is_array()) return refuse();
    request.turns.reserve(turns->items.size());
    for (Value& t : turns->items)
        request.turns.push_back(ORVEL_TRY(read_turn(t)));
    // Only an integer written without sign, fraction or exponent (a Kind::Unsigned) qualifies.
    if (max_tokens->kind != Kind::Unsigned ||
        max_tokens->unsigned_integer > std::numeric_limits<std::uint32_t>::max()) {
        return refuse();
    }
    request.max_tokens = static_cast<std::uint32_t>(max_tokens->unsigned_integer);
    return request;
}

Result<ChatRequest> parse_chat_request(std::string_view text) {
    auto tree = json::parse_tree(text);
    if (!tree) return refuse();
    return read_chat_request(std::move(*tree));
}

}  // namespace orvel
