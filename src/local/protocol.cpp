/*
 * Turns one request frame body into an Envelope and turns a Reply back into compact JSON.
 * read_envelope parses the body under a nesting limit. It accepts the envelope as an object with
 * version, token and action members or as a three-element array in that order. It then passes the
 * action to read_action, which takes either an object keyed by "type" or a positional array whose
 * first element is the tag. Every shape or type mismatch ends in refuse(). write_reply visits the
 * Reply variant and writes each kind as an object with "type" first.
 */
#include "local/protocol.hpp"

#include <array>

#include "ai/json_reading.hpp"
#include "support/json.hpp"
#include "support/json_tree.hpp"

namespace orvel::local {
namespace {

using json::refuse;
using json::take_string;
using json::Value;

// Each element must be a string, and one element of another type refuses the whole list; an empty
// array yields an empty list.
Result<std::vector<std::string>> take_inputs(Value v) {
    if (!v.is_array()) return refuse();
    std::vector<std::string> inputs;
    inputs.reserve(v.size());
    for (const Value item : v.items()) {
        if (!item.is_string()) return refuse();
        inputs.emplace_back(item.text());
    }
    return inputs;
}

Result<EmbedAction> read_embed(Value client, Value model, Value inputs) {
    EmbedAction a;
    a.client = ORVEL_TRY(take_string(client));
    a.model = ORVEL_TRY(take_string(model));
    a.inputs = ORVEL_TRY(take_inputs(inputs));
    return a;
}

// `schema` may be absent (in the object form): no schema, as null.
Result<GenerateAction> read_generate(Value client, Value model, Value request, Value schema,
                                     Value stream) {
    GenerateAction a;
    a.client = ORVEL_TRY(take_string(client));
    a.model = ORVEL_TRY(take_string(model));
    // A missing request is refused here, before read_chat_request sees it.
    if (!request.present()) return refuse();
    a.request = ORVEL_TRY(read_chat_request(request));
    // Only a JSON boolean is accepted; absence, null or a string such as "true" refuses.
    if (!stream.is_boolean()) return refuse();
    a.stream = stream.boolean();
    // Kept as the compact text it is sent as, not as a tree.
    if (schema.present() && !schema.is_null()) a.schema = json::dump_sorted(schema);
    return a;
}

enum class Tag { Ping, Embed, Generate };

Result<Tag> read_tag(Value v) {
    if (!v.is_string()) return refuse();
    if (v.text() == "ping") return Tag::Ping;
    if (v.text() == "embed") return Tag::Embed;
    if (v.text() == "generate") return Tag::Generate;
    return refuse();
}

Result<Action> read_action_object(Value v) {
    // "type" exactly once, wherever it stands; for a ping nothing else matters.
    Value type;
    for (const json::Member m : v.members()) {
        if (m.key != "type") continue;
        if (type.present()) return refuse();
        type = m.value;
    }
    if (!type.present()) return refuse();
    switch (ORVEL_TRY(read_tag(type))) {
        case Tag::Ping:
            return PingAction{};
        case Tag::Embed: {
            static constexpr std::string_view k_names[] = {"type", "client", "model", "inputs"};
            std::array<Value, 4> f{};
            if (!json::find_members(v, k_names, f, false)) return refuse();
            return ORVEL_TRY(read_embed(f[1], f[2], f[3]));
        }
        case Tag::Generate: {
            static constexpr std::string_view k_names[] = {"type",    "client", "model",
                                                           "request", "schema", "stream"};
            std::array<Value, 6> f{};
            if (!json::find_members(v, k_names, f, false)) return refuse();
            return ORVEL_TRY(read_generate(f[1], f[2], f[3], f[4], f[5]));
        }
    }
    // Reached only if the tag holds a value outside the three enumerators.
    return refuse();
}

// The elements of a short array, in order.
template <std::size_t N>
std::array<Value, N> elements(Value v) {
    // Elements past N are dropped and unfilled positions stay default Values, so callers must
    // check the array's size themselves: a two-element array with N = 6 fills out[0] and out[1]
    // only.
    std::array<Value, N> out{};
    std::size_t i = 0;
    for (const Value item : v.items()) {
        if (i == N) break;
        out[i++] = item;
    }
    return out;
}

Result<Action> read_action_array(Value v) {
    // The empty array is refused before items[0] would be read as the tag; six covers the longest
    // form, generate's tag plus five fields.
    if (v.size() == 0) return refuse();
    const auto items = elements<6>(v);
    switch (ORVEL_TRY(read_tag(items[0]))) {
        case Tag::Ping:
            // Each tag takes an exact length (ping 1, embed 4, generate 6); an embed array of five
            // is refused even though its fifth element was read.
            if (v.size() != 1) return refuse();
            return PingAction{};
        case Tag::Embed:
            if (v.size() != 4) return refuse();
            return ORVEL_TRY(read_embed(items[1], items[2], items[3]));
        case Tag::Generate:
            // Here the schema has its place and must be given, as null for none.
            if (v.size() != 6) return refuse();
            return ORVEL_TRY(read_generate(items[1], items[2], items[3], items[4], items[5]));
    }
    return refuse();
}

Result<Action> read_action(Value v) {
    if (!v.present()) return refuse();
    if (v.is_object()) return read_action_object(v);
    if (v.is_array()) return read_action_array(v);
    return refuse();
}

constexpr std::size_t k_max_depth = 127;

}  // namespace

Result<Envelope> read_envelope(std::string_view body) {
    // A body that is not valid JSON, or is nested deeper than the limit, fails here and is
    // refused.
    const auto tree = json::parse_tree(body, static_cast<int>(k_max_depth));
    if (!tree) return refuse();
    const Value root = tree->root();
    Value version;
    Value token;
    Value action;
    if (root.is_object()) {
        static constexpr std::string_view k_names[] = {"version", "token", "action"};
        std::array<Value, 3> f{};
        if (!json::find_members(root, k_names, f, false)) return refuse();
        version = f[0];
        token = f[1];
        action = f[2];
    } else if (root.is_array() && root.size() == 3) {
        const auto items = elements<3>(root);
        version = items[0];
        token = items[1];
        action = items[2];
    } else {
        return refuse();
    }
    Envelope e;
    // Checked in order (version, token, then action), and the first failure is returned.
    e.version = ORVEL_TRY(take_string(version));
    e.token = ORVEL_TRY(take_string(token));
    e.action = ORVEL_TRY(read_action(action));
    return e;
}

namespace {

// Holds a reference to the caller's string and only appends to it, so the string must outlive the
// writer and earlier content is kept.
struct ReplyWriter {
    std::string& out;

    void operator()(const ReadyReply& r) const {
        out += R"({"type":"ready","version":)";
        json::append_string(out, r.version);
        out += R"(,"engine":)";
        json::append_string(out, r.engine);
        out += '}';
    }
    void operator()(const DeltaReply& r) const {
        out += R"({"type":"delta","text":)";
        json::append_string(out, r.text);
        out += '}';
    }
    void operator()(const CompleteReply& r) const {
        out += R"({"type":"complete","text":)";
        json::append_string(out, r.text);
        out += '}';
    }
    void operator()(const EmbeddedReply& r) const {
        out += R"({"type":"embedded","vectors":[)";
        // A comma goes before every element except the first, so an empty list writes "vectors":[]
        // and an empty vector writes [].
        for (std::size_t i = 0; i < r.vectors.size(); ++i) {
            if (i != 0) out += ',';
            out += '[';
            const auto& vec = r.vectors[i];
            for (std::size_t j = 0; j < vec.size(); ++j) {
                if (j != 0) out += ',';
                json::append_f32(out, vec[j]);
            }
            out += ']';
        }
        out += "]}";
    }
    void operator()(const FailedReply& r) const {
        out += R"({"type":"failed","error":)";
        r.error.serialize(out);
        out += '}';
    }
};

}  // namespace

void write_reply(std::string& out, const Reply& reply) {
    std::visit(ReplyWriter{out}, reply);
}

}  // namespace orvel::local
