// Feeds arbitrary frame bodies to the strict envelope reader. Besides the sanitizers it checks
// that our JSON reader agrees with nlohmann's on every text (save for the rules nlohmann lacks:
// no byte-order mark, no NUL byte taken for the end, at most 127 levels), to the value: the
// sorted compact form written from our tree is the form our writer gives nlohmann's value; and
// that texts read from an envelope survive the reply writer: written as a delta and read back,
// they are the same bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "local/protocol.hpp"
#include "support/json.hpp"
#include "support/json_tree.hpp"

namespace {

int depth_of(const nlohmann::json& v) {
    if (!v.is_array() && !v.is_object()) return 0;
    int deepest = 0;
    for (const auto& item : v)
        deepest = std::max(deepest, depth_of(item));
    return deepest + 1;
}

// Our reader against nlohmann's DOM parser on the same bytes.
void check_against_reference(std::string_view body) {
    const auto reference = nlohmann::json::parse(body, nullptr, false);
    const bool bom = body.starts_with("\xEF\xBB\xBF");
    const bool nul = body.find('\0') != std::string_view::npos;
    const bool expected = !reference.is_discarded() && !bom && !nul && depth_of(reference) <= 127;
    const auto ours = orvel::json::parse_tree(body);
    if (ours.has_value() != expected) std::abort();
    if (ours && orvel::json::dump_sorted(ours->root()) != orvel::json::dump(reference)) {
        std::abort();
    }
}

void check_round_trip(const std::string& text) {
    std::string out;
    orvel::local::write_reply(out, orvel::local::DeltaReply{text});
    const auto back = orvel::json::parse_tree(out);
    if (!back || !back->root().is_object() || back->root().size() != 2) std::abort();
    const auto read = back->root().member("text");
    if (!read.present() || !read.is_string() || read.text() != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    check_against_reference(body);
    auto envelope = orvel::local::read_envelope(body);
    if (!envelope) {
        if (envelope.error() != orvel::AiError::parse()) std::abort();
        return 0;
    }
    if (!orvel::json::parse_tree(body)) std::abort();
    check_round_trip(envelope->version);
    check_round_trip(envelope->token);
    if (const auto* embed = std::get_if<orvel::local::EmbedAction>(&envelope->action)) {
        for (const auto& input : embed->inputs)
            check_round_trip(input);
    } else if (const auto* gen = std::get_if<orvel::local::GenerateAction>(&envelope->action)) {
        check_round_trip(gen->request.system);
        if (gen->schema) {
            // The schema is kept in its sorted compact form, which reads back as itself.
            const std::string& written = *gen->schema;
            const auto again = orvel::json::parse_tree(written);
            if (!again || orvel::json::dump_sorted(again->root()) != written) std::abort();
        }
    }
    return 0;
}
