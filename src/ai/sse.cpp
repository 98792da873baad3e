// The interpretation of one server-sent-events line of a streamed chat answer. Pure: nothing
// here touches the network or the event loop, so the fuzz target links this file without Asio
// code.

#include "ai/sse.hpp"

#include <cstddef>
#include <optional>

#include "support/json_tree.hpp"
#include "support/text.hpp"

namespace orvel {
namespace {

constexpr std::string_view k_data_prefix = "data:";
constexpr std::string_view k_done = "[DONE]";
constexpr std::string_view k_unknown_stream_error = "unknown stream error";
// The local engine is trusted to stay within this many bytes of answer per request.
constexpr std::size_t k_local_answer_limit = 131072;

// A member of an object in the reader's tree, or null. An object of the tree keeps repeated keys:
// the last one counts, as in a dynamic JSON value.
const json::Value* tree_member(const json::Value& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    for (std::size_t i = value.keys.size(); i-- > 0;) {
        if (value.keys[i] == key) return &value.items[i];
    }
    return nullptr;
}

// The string at /choices/0/finish_reason equals `reason`. As a JSON pointer, "0" names the first
// element of an array or the member "0" of an object.
bool tree_finish_reason_is(const json::Value& value, std::string_view reason) {
    const json::Value* choices = tree_member(value, "choices");
    if (choices == nullptr) return false;
    const json::Value* choice = nullptr;
    if (choices->is_array()) {
        if (choices->items.empty()) return false;
        choice = &choices->items.front();
    } else {
        choice = tree_member(*choices, "0");
    }
    const json::Value* fr = choice != nullptr ? tree_member(*choice, "finish_reason") : nullptr;
    return fr != nullptr && fr->is_string() && fr->text == reason;
}

}  // namespace

Result<LineStep> handle_sse_line(SseContext& context, std::string_view line) {
    if (!line.starts_with(k_data_prefix)) return LineStep::Continue;
    const std::string_view payload = text::trim_white_space(line.substr(k_data_prefix.size()));
    if (payload == k_done) return LineStep::Stop;

    // Read as a tree rather than a dynamic value: one event is read per token, and the lookups
    // below give what the dynamic value would (the last of repeated keys).
    const std::optional<json::Value> value = json::parse_tree(payload);
    if (!value) {
        if (context.is_local) return fail(AiError::parse());
        return LineStep::Continue;
    }

    if (tree_finish_reason_is(*value, "stop")) context.stopped = true;

    if (const json::Value* error = tree_member(*value, "error")) {
        const json::Value* message = tree_member(*error, "message");
        if (message != nullptr && message->is_string()) {
            return fail(AiError::stream_error(message->text));
        }
        return fail(AiError::stream_error(std::string(k_unknown_stream_error)));
    }

    if (tree_finish_reason_is(*value, "length"))
        return fail(AiError::truncated(context.max_tokens));

    const json::Value* choices = tree_member(*value, "choices");
    if (choices == nullptr || !choices->is_array() || choices->items.empty()) {
        return LineStep::Continue;
    }
    const json::Value* delta = tree_member(choices->items.front(), "delta");
    const json::Value* content = delta != nullptr ? tree_member(*delta, "content") : nullptr;
    if (content == nullptr || !content->is_string()) return LineStep::Continue;
    const std::string& piece = content->text;
    if (piece.empty()) return LineStep::Continue;
    if (context.is_local && context.answer.size() + piece.size() > k_local_answer_limit) {
        return fail(AiError::parse());
    }
    context.answer += piece;
    context.on_delta(piece);
    return LineStep::Continue;
}

}  // namespace orvel
