#pragma once
// Request bodies of the largest size a frame takes, in the shapes that cost the strict reader
// most per byte (a schema of many tiny arrays: a node per three bytes; a schema of many small
// integers: a node per two bytes) and in the ordinary shape of a generate request (one long
// transcript turn with escapes and non-ASCII text). Shared by the in-process and the
// whole-program benchmarks.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel::bench {

inline constexpr std::size_t k_frame_bytes = 1'048'576;

inline std::string generate_head(std::string_view token, std::string_view client = "app",
                                 std::string_view model = "qwen3.5-4b-q4") {
    return std::string(R"({"version":"orvel-ai/1.3.0","token":")") + std::string(token) +
           R"(","action":{"type":"generate","client":")" + std::string(client) + R"(","model":")" +
           std::string(model) +
           R"(","request":{"system":"Summarise the meeting as JSON.","turns":[)"
           R"({"role":"user","content":"Go"}],"max_tokens":64},"schema":)";
}

inline constexpr std::string_view k_generate_tail = R"(,"stream":false}})";

// A JSON array of `element` repeated, written to exactly `bytes` bytes (padded with spaces
// before the closing bracket).
inline std::string repeated_array(std::string_view element, std::size_t bytes) {
    std::string out = "[";
    out.reserve(bytes);
    bool first = true;
    while (out.size() + element.size() + 2 <= bytes) {
        if (!first) out += ',';
        first = false;
        out += element;
    }
    out.append(bytes - 1 - out.size(), ' ');
    out += ']';
    return out;
}

// A generate envelope whose schema fills the frame with `element` repeated.
inline std::string schema_envelope(std::string_view element, std::string_view token,
                                   std::string_view client = "app",
                                   std::size_t bytes = k_frame_bytes) {
    const std::string head = generate_head(token, client);
    const std::size_t schema_bytes = bytes - head.size() - k_generate_tail.size();
    return head + repeated_array(element, schema_bytes) + std::string(k_generate_tail);
}

inline std::string tiny_arrays_envelope(std::string_view token) {
    return schema_envelope("[]", token);
}

inline std::string small_integers_envelope(std::string_view token) {
    return schema_envelope("7", token);
}

// A transcript line of mostly ASCII text with escapes and some non-ASCII characters.
inline constexpr std::string_view k_mixed_line =
    "Sprecher 1: Wir besprechen das Budget f\xC3\xBCr Q3 \xE2\x80\x93 \\\"Marketing\\\" und "
    "Vertrieb.\\n\\tSpeaker 2: Agreed, let's move on \\u00e9 \xF0\x9F\x98\x80.\\n";
// A transcript line of nearly only non-ASCII text (Cyrillic, CJK), the slowest kind of string.
inline constexpr std::string_view k_non_ascii_line =
    "\xD0\x94\xD0\xB8\xD0\xBA\xD1\x82\xD0\xBE\xD1\x80 1: "
    "\xD0\x91\xD1\x8E\xD0\xB4\xD0\xB6\xD0\xB5\xD1\x82 "
    "\xD0\xBD\xD0\xB0 \xD0\xBA\xD0\xB2\xD0\xB0\xD1\x80\xD1\x82\xD0\xB0\xD0\xBB\xE3\x80\x82"
    "\xE5\x8F\x91\xE8\xA8\x80\xE8\x80\x85 2\xEF\xBC\x9A\xE5\x90\x8C\xE6\x84\x8F\xEF\xBC\x8C"
    "\xE7\xBB\xA7\xE7\xBB\xAD\xE3\x80\x82\\n";

// A generate envelope of just under the frame size: a long transcript turn made of `line`
// repeated, some shorter turns, and a small schema.
inline std::string ordinary_envelope(std::string_view token, std::string_view line = k_mixed_line) {
    const std::string head =
        std::string(R"({"version":"orvel-ai/1.3.0","token":")") + std::string(token) +
        R"(","action":{"type":"generate","client":"app","model":"qwen3.5-4b-q4","request":{)"
        R"("system":"Summarise the meeting as JSON.","turns":[)";
    const std::string tail =
        R"(],"max_tokens":2048},"schema":{"type":"object","properties":{"summary":{"type":)"
        R"("string"},"actions":{"type":"array","items":{"type":"string"}}},"required":[)"
        R"("summary","actions"]},"stream":true}})";
    std::string turns;
    for (int i = 0; i < 20; ++i) {
        turns += R"({"role":"user","content":"Short question number )" + std::to_string(i) +
                 R"("},{"role":"assistant","content":"A short answer."},)";
    }
    std::string big = R"({"role":"user","content":")";
    const std::size_t budget = k_frame_bytes - head.size() - tail.size() - turns.size() - 2;
    while (big.size() + line.size() < budget)
        big += line;
    big += R"("})";
    return head + turns + big + tail;
}

}  // namespace orvel::bench
