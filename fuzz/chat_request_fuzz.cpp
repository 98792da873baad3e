// Feeds arbitrary JSON texts to the chat request reader. Besides the sanitizers it checks that
// an accepted request, written again in the object form, reads back as the same request.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ai/chat.hpp"
#include "support/json.hpp"
#include "support/json_tree.hpp"

namespace {

// Builds the JSON object form of a request by hand: every role other than User is written as
// assistant, and cached appears only when it is true.
std::string write_object_form(const orvel::ChatRequest& r) {
    std::string out = "{\"system\":";
    orvel::json::append_string(out, r.system);
    out += ",\"turns\":[";
    for (std::size_t i = 0; i < r.turns.size(); ++i) {
        const auto& t = r.turns[i];
        if (i != 0) out += ',';
        out += t.role == orvel::ChatRole::User ? "{\"role\":\"user\"" : "{\"role\":\"assistant\"";
        out += ",\"content\":";
        orvel::json::append_string(out, t.content);
        out += t.cached ? ",\"cached\":true}" : "}";
    }
    out += "],\"max_tokens\":" + std::to_string(r.max_tokens) + "}";
    return out;
}

// Compares the system text, max_tokens and each turn's role, content and cached flag, in order, so
// reordered turns count as different.
bool same(const orvel::ChatRequest& a, const orvel::ChatRequest& b) {
    if (a.system != b.system || a.max_tokens != b.max_tokens || a.turns.size() != b.turns.size())
        return false;
    for (std::size_t i = 0; i < a.turns.size(); ++i) {
        if (a.turns[i].role != b.turns[i].role || a.turns[i].content != b.turns[i].content ||
            a.turns[i].cached != b.turns[i].cached)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto request = orvel::parse_chat_request(text);
    if (!request) {
        // A rejected text may fail only with the parse error; any other error kind aborts the run.
        if (request.error() != orvel::AiError::parse()) std::abort();
        return 0;
    }
    // Anything the request reader accepts must also be a valid JSON text to the general tree
    // reader.
    if (!orvel::json::parse_tree(text)) std::abort();
    // The round trip must give back an equal request, or the run aborts.
    auto again = orvel::parse_chat_request(write_object_form(*request));
    if (!again || !same(*request, *again)) std::abort();
    return 0;
}
