// The interpretation of one server-sent-events line of a streamed chat answer. Pure: nothing
// here touches the network or the event loop, so the fuzz target links this file without Asio
// code.

#include "ai/sse.hpp"

#include <cstddef>
#include <optional>

#include "ai/replies.hpp"
#include "support/json_tree.hpp"
#include "support/text.hpp"

namespace orvel {
namespace {

constexpr std::string_view k_data_prefix = "data:";
constexpr std::string_view k_done = "[DONE]";
constexpr std::string_view k_unknown_stream_error = "unknown stream error";
// The local engine is trusted to stay within this many bytes of answer per request.
constexpr std::size_t k_local_answer_limit = 131072;

}  // namespace

Result<LineStep> handle_sse_line(SseContext& context, std::string_view line) {
    if (!line.starts_with(k_data_prefix)) return LineStep::Continue;
    const std::string_view payload = text::trim_white_space(line.substr(k_data_prefix.size()));
    if (payload == k_done) return LineStep::Stop;

    // One event is read per token: into a small tape whose strings stay in the line. Lookups by
    // name see the last of repeated keys.
    const std::optional<json::Document> document = json::parse_tree(payload);
    if (!document) {
        if (context.is_local) return fail(AiError::parse());
        return LineStep::Continue;
    }
    const json::Value value = document->root();

    if (finish_reason_is(value, "stop")) context.stopped = true;

    if (const json::Value error = value.member("error"); error.present()) {
        const json::Value message = error.member("message");
        if (message.is_string()) {
            return fail(AiError::stream_error(std::string(message.text())));
        }
        return fail(AiError::stream_error(std::string(k_unknown_stream_error)));
    }

    if (finish_reason_is(value, "length")) return fail(AiError::truncated(context.max_tokens));

    const json::Value choices = value.member("choices");
    if (!choices.is_array()) return LineStep::Continue;
    const json::Value content = choices.item(0).member("delta").member("content");
    if (!content.is_string()) return LineStep::Continue;
    const std::string_view piece = content.text();
    if (piece.empty()) return LineStep::Continue;
    if (context.is_local && context.answer.size() + piece.size() > k_local_answer_limit) {
        return fail(AiError::parse());
    }
    context.answer += piece;
    context.on_delta(piece);
    return LineStep::Continue;
}

}  // namespace orvel
