/*
 * Turns a JSON request, in object or positional array form, into a ChatRequest: read_chat_request
 * checks the top level and the max_tokens range, read_turn handles each element of turns, and
 * read_role handles each turn's role. Every mismatch ends in refuse(), which ORVEL_TRY passes up
 * unchanged, so one bad turn refuses the whole request. parse_chat_request only puts strict
 * parsing of the text in front.
 */
#include "ai/chat.hpp"

#include <array>
#include <limits>

#include "ai/json_reading.hpp"
#include "support/json_tree.hpp"

namespace orvel {
namespace {

using json::Kind;
using json::refuse;
using json::take_string;
using json::Value;

// Accepts "user" or "assistant" either as a plain string or as the only key of an object, so
// {"user":null} and {"assistant":{}} both qualify, while {"user":1} or a two-key object is
// refused.
Result<ChatRole> read_role(Value v) {
    std::string_view name;
    if (v.is_string()) {
        name = v.text();
    } else if (v.is_object() && v.size() == 1) {
        // The role as a one-key object whose value is null or an empty object.
        const json::Member only = *v.members().begin();
        const Value inner = only.value;
        const bool empty = inner.is_null() || (inner.is_object() && inner.size() == 0);
        if (!empty) return refuse();
        name = only.key;
    } else {
        return refuse();
    }
    if (name == "user") return ChatRole::User;
    if (name == "assistant") return ChatRole::Assistant;
    return refuse();
}

Result<ChatTurn> read_turn(Value v) {
    Value role;
    Value content;
    Value cached;
    if (v.is_object()) {
        static constexpr std::string_view k_names[] = {"role", "content", "cached"};
        std::array<Value, 3> found{};
        // Members land in found in the order of k_names; a name that is not there stays not
        // present and is caught by the presence check below.
        if (!json::find_members(v, k_names, found, true)) return refuse();
        role = found[0];
        content = found[1];
        cached = found[2];
    } else if (v.is_array() && (v.size() == 2 || v.size() == 3)) {
        role = v.item(0);
        content = v.item(1);
        cached = v.item(2);  // absent in the two-element form
    } else {
        return refuse();
    }
    // Only cached may be missing; role and content must both be there in either form.
    if (!role.present() || !content.present()) return refuse();
    ChatTurn turn;
    turn.role = ORVEL_TRY(read_role(role));
    turn.content = ORVEL_TRY(take_string(content));
    if (cached.present()) {
        if (!cached.is_boolean()) return refuse();
        turn.cached = cached.boolean();
    }
    return turn;
}

}  // namespace

Result<ChatRequest> read_chat_request(json::Value v) {
    Value system;
    Value turns;
    Value max_tokens;
    if (v.is_object()) {
        static constexpr std::string_view k_names[] = {"system", "turns", "max_tokens"};
        std::array<Value, 3> found{};
        if (!json::find_members(v, k_names, found, true)) return refuse();
        system = found[0];
        turns = found[1];
        max_tokens = found[2];
    } else if (v.is_array() && v.size() == 3) {
        system = v.item(0);
        turns = v.item(1);
        max_tokens = v.item(2);
    } else {
        return refuse();
    }
    if (!system.present() || !turns.present() || !max_tokens.present()) return refuse();

    ChatRequest request;
    request.system = ORVEL_TRY(take_string(system));
    if (!turns.is_array()) return refuse();
    request.turns.reserve(turns.size());
    for (const Value t : turns.items())
        request.turns.push_back(ORVEL_TRY(read_turn(t)));
    // Only an integer written without sign, fraction or exponent (a Kind::Unsigned) qualifies.
    if (max_tokens.kind() != Kind::Unsigned ||
        max_tokens.unsigned_integer() > std::numeric_limits<std::uint32_t>::max()) {
        // A value above 4294967295 would not survive the narrowing below, so it is refused rather
        // than wrapped.
        return refuse();
    }
    request.max_tokens = static_cast<std::uint32_t>(max_tokens.unsigned_integer());
    return request;
}

Result<ChatRequest> parse_chat_request(std::string_view text) {
    const auto tree = json::parse_tree(text);
    // A text that fails to parse gets the same refusal as a well-formed text of the wrong shape.
    if (!tree) return refuse();
    return read_chat_request(tree->root());
}

}  // namespace orvel
