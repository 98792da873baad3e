// Replies of an OpenAI-compatible server read as dynamic JSON values (the model list, a whole
// answer) or as text (a failed reply). Pure: the fuzz target links this file without Asio code.

#include "ai/replies.hpp"

#include <initializer_list>
#include <optional>

#include "support/json.hpp"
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

// The value that an RFC 6901 pointer with these reference tokens names, or null. Tokens hold no
// "~" or "/", so they need no unescaping.
const nlohmann::json* at_pointer(const nlohmann::json& root,
                                 std::initializer_list<std::string_view> tokens) {
    const nlohmann::json* node = &root;
    for (std::string_view token : tokens) {
        if (node->is_object()) {
            const auto it = node->find(token);
            if (it == node->end()) return nullptr;
            node = &*it;
        } else if (node->is_array()) {
            // Only canonical indices ("0", never "00" or "+0") name an element.
            if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
            std::size_t index = 0;
            for (char ch : token) {
                if (ch < '0' || ch > '9' || index > node->size()) return nullptr;
                index = index * 10 + static_cast<std::size_t>(ch - '0');
            }
            if (index >= node->size()) return nullptr;
            node = &(*node)[index];
        } else {
            return nullptr;
        }
    }
    return node;
}

bool finish_reason_is(const nlohmann::json& value, std::string_view reason) {
    const nlohmann::json* fr = at_pointer(value, {"choices", "0", "finish_reason"});
    return fr != nullptr && fr->is_string() && fr->get_ref<const std::string&>() == reason;
}

// A member of an object, or null when `value` is no object or lacks the key.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// The first element of the non-empty array under "choices", or null.
const nlohmann::json* first_choice(const nlohmann::json& value) {
    const nlohmann::json* choices = member(value, "choices");
    if (choices == nullptr || !choices->is_array() || choices->empty()) return nullptr;
    return &choices->front();
}

}  // namespace

std::vector<std::string> model_ids(const nlohmann::json& data_elements) {
    std::vector<std::string> ids;
    if (!data_elements.is_array()) return ids;
    for (const auto& element : data_elements) {
        const nlohmann::json* id = member(element, "id");
        if (id != nullptr && id->is_string()) ids.push_back(id->get<std::string>());
    }
    return ids;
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
    const std::optional<nlohmann::json> value = json::parse_value(body);
    if (!value) return fail(AiError::parse());
    // Truncation is judged before anything else, for every server.
    if (finish_reason_is(*value, "length")) return fail(AiError::truncated(max_tokens));
    if (is_local && !finish_reason_is(*value, "stop")) {
        return fail(AiError::stream_error(std::string(k_local_unfinished_answer)));
    }
    const nlohmann::json* choice = first_choice(*value);
    const nlohmann::json* message = choice != nullptr ? member(*choice, "message") : nullptr;
    const nlohmann::json* content = message != nullptr ? member(*message, "content") : nullptr;
    if (content == nullptr || !content->is_string()) return fail(AiError::parse());
    return strip_think_blocks(content->get_ref<const std::string&>());
}

AiError stream_status_error(std::uint16_t status, std::string_view body) {
    std::string message = text::decode_utf8_lossy(body);
    std::erase(message, '\n');
    if (message.empty()) message = "Status " + std::to_string(status);
    return api_error(message);
}

}  // namespace orvel
