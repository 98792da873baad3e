// The pure pieces of the OpenAI-compatible client: endpoints, the message list, model ids, think
// blocks, reply errors and the interpretation of one server-sent-events line. Nothing here touches
// the network or the event loop, so the fuzz target links this file without Asio code.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/openai_compat.hpp"
#include "support/json.hpp"
#include "support/json_tree.hpp"

namespace orvel {
namespace {

constexpr std::string_view k_chat_suffix = "/chat/completions";
constexpr std::string_view k_think_open = "<think>";
constexpr std::string_view k_think_close = "</think>";
constexpr std::string_view k_data_prefix = "data:";
constexpr std::string_view k_done = "[DONE]";
constexpr std::string_view k_unknown_stream_error = "unknown stream error";
constexpr std::string_view k_local_unfinished_answer = "The local model did not finish its answer.";
constexpr std::size_t k_api_text_limit = 240;
// The local engine is trusted to stay within this many bytes of answer per request.
constexpr std::size_t k_local_answer_limit = 131072;

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point encoded by exactly the bytes of `s` (shortest form, no surrogates), if any.
std::optional<char32_t> decode_exact(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s.empty() ? 0 : s[0]);
    std::size_t len = 0;
    char32_t c = 0;
    if (s.empty()) return std::nullopt;
    if (b0 < 0x80) {
        len = 1;
        c = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        c = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        c = b0 & 0x07;
    } else {
        return std::nullopt;
    }
    if (s.size() != len) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (b & 0x3F);
    }
    if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF)) {
        return std::nullopt;
    }
    return c;
}

// Length of the UTF-8 sequence that a lead byte announces (1 for anything else).
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

std::string_view trim_start(std::string_view s) {
    while (!s.empty()) {
        const std::size_t len = sequence_length(static_cast<unsigned char>(s[0]));
        if (len > s.size()) break;
        const auto c = decode_exact(s.substr(0, len));
        if (!c || !is_white_space(*c)) break;
        s.remove_prefix(len);
    }
    return s;
}

std::string_view trim_end(std::string_view s) {
    while (!s.empty()) {
        // The last code point starts at the last byte that is not a continuation byte.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 &&
               (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
            --start;
        }
        const auto c = decode_exact(s.substr(start));
        if (!c || !is_white_space(*c)) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

std::string_view trim(std::string_view s) {
    return trim_end(trim_start(s));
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

// The same lookups over the reader's tree, where an object keeps repeated keys: the last one
// counts, as in the dynamic value.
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

std::optional<std::string> chat_completions_endpoint(std::string_view base_url) {
    std::string_view url = trim(base_url);
    if (url.empty()) return std::nullopt;
    if (!url.starts_with("http://") && !url.starts_with("https://")) return std::nullopt;
    if (url.ends_with('/')) url.remove_suffix(1);
    std::string endpoint(url);
    if (!url.ends_with(k_chat_suffix)) endpoint += k_chat_suffix;
    return endpoint;
}

std::optional<std::string> models_endpoint(std::string_view base_url) {
    auto chat = chat_completions_endpoint(base_url);
    if (!chat) return std::nullopt;
    std::string_view rest = *chat;
    while (rest.ends_with(k_chat_suffix))
        rest.remove_suffix(k_chat_suffix.size());
    std::string endpoint(rest);
    endpoint += "/models";
    return endpoint;
}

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

std::string trim_white_space(std::string_view text) {
    return std::string(trim(text));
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
    std::string text = decode_utf8_lossy(body);
    std::erase(text, '\n');
    if (text.empty()) text = "Status " + std::to_string(status);
    return api_error(text);
}

std::vector<nlohmann::json> OpenAiCompatibleChat::messages(const ChatRequest& request) {
    std::vector<nlohmann::json> list;
    list.reserve(request.turns.size() + 1);
    list.push_back(nlohmann::json{{"role", "system"}, {"content", request.system}});
    for (const ChatTurn& turn : request.turns) {
        list.push_back(nlohmann::json{
            {"role", turn.role == ChatRole::User ? "user" : "assistant"},
            {"content", turn.content},
        });
    }
    return list;
}

Result<LineStep> handle_sse_line(SseContext& context, std::string_view line) {
    if (!line.starts_with(k_data_prefix)) return LineStep::Continue;
    const std::string_view payload = trim(line.substr(k_data_prefix.size()));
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
