// Replies of an OpenAI-compatible server read with the strict reader (the model list, a whole
// answer) or as text (a failed reply). Pure: the fuzz target links this file without Asio code.

#include "ai/replies.hpp"

#include <optional>

#include "support/json_tree.hpp"
#include "support/text.hpp"

namespace orvel {
namespace {

constexpr std::string_view k_think_open = "<think>";
constexpr std::string_view k_think_close = "</think>";
constexpr std::string_view k_local_unfinished_answer = "The local model did not finish its answer.";
constexpr std::size_t k_api_text_limit = 240;

// The text without White_Space characters at its start.
std::string_view trim_start(std::string_view s) {
    while (true) {
        const auto c = text::decode_first(s);
        if (!c || !text::is_white_space(c->value)) return s;
        s.remove_prefix(c->length);
    }
}

// The first element of the non-empty array under "choices", or an absent value.
json::Value first_choice(json::Value value) {
    return value.member("choices").item(0);
}

}  // namespace

std::vector<std::string> model_ids(json::Value data_elements) {
    std::vector<std::string> ids;
    if (!data_elements.is_array()) return ids;
    for (const json::Value element : data_elements.items()) {
        const json::Value id = element.member("id");
        if (id.is_string()) ids.emplace_back(id.text());
    }
    return ids;
}

bool finish_reason_is(json::Value reply, std::string_view reason) {
    // As a JSON pointer, "0" names the first element of an array or the member "0" of an object.
    const json::Value fr = json::at_pointer(reply, {"choices", "0", "finish_reason"});
    return fr.is_string() && fr.text() == reason;
}

std::string strip_think_blocks(std::string_view text) {
    for (;;) {
        text = trim_start(text);
        if (!text.starts_with(k_think_open)) return std::string(text);
        const auto close = text.find(k_think_close, k_think_open.size());
        if (close == std::string_view::npos) return {};
        text.remove_prefix(close + k_think_close.size());
    }
}

AiError api_error(std::string_view body) {
    return AiError::api(truncate_chars(body, k_api_text_limit));
}

Result<std::string> read_completion_reply(std::string_view body, bool is_local,
                                          std::uint32_t max_tokens) {
    const std::optional<json::Document> document = json::parse_tree(body);
    if (!document) return fail(AiError::parse());
    const json::Value value = document->root();
    // Truncation is judged before anything else, for every server.
    if (finish_reason_is(value, "length")) return fail(AiError::truncated(max_tokens));
    if (is_local && !finish_reason_is(value, "stop")) {
        return fail(AiError::stream_error(std::string(k_local_unfinished_answer)));
    }
    const json::Value content = first_choice(value).member("message").member("content");
    if (!content.is_string()) return fail(AiError::parse());
    return strip_think_blocks(content.text());
}

AiError stream_status_error(std::uint16_t status, std::string_view body) {
    std::string message = text::decode_utf8_lossy(body);
    std::erase(message, '\n');
    if (message.empty()) message = "Status " + std::to_string(status);
    return api_error(message);
}

}  // namespace orvel
