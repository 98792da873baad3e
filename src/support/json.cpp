#include "support/json.hpp"

#include <charconv>
#include <cmath>
#include <type_traits>

#include "support/json_tree.hpp"

namespace orvel::json {
namespace {

constexpr char k_hex[] = "0123456789abcdef";

// Writes v (finite) from its shortest scientific form, choosing plain or exponent notation.
template <class F>
void append_float(std::string& out, F v, int plain_min_exp, int plain_max_exp) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    bool negative = false;
    if (!sci.empty() && sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    {
        std::string_view exp_text = sci.substr(e_pos + 1);
        if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
        std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    }
    if (negative) out += '-';
    if (v == 0) {
        out += "0.0";
        return;
    }
    if (exponent >= plain_min_exp && exponent <= plain_max_exp) {
        if (exponent >= 0) {
            const auto int_len = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out.append(digits, 0, int_len);
                out += '.';
                out.append(digits, int_len);
            }
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        }
        return;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    out += std::to_string(exponent < 0 ? -exponent : exponent);
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    std::size_t run = 0;  // start of the pending run of bytes that need no escape
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s, run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += "\\u00";
                out += k_hex[c >> 4];
                out += k_hex[c & 0xF];
        }
    }
    out.append(s, run, s.size() - run);
    out += '"';
}

void append_f32(std::string& out, float v) {
    append_float(out, v, -6, 12);
}
void append_f64(std::string& out, double v) {
    append_float(out, v, -5, 15);
}

void append_value(std::string& out, const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null:
        case T::discarded:
            out += "null";
            return;
        case T::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case T::number_integer:
            out += std::to_string(v.get<std::int64_t>());
            return;
        case T::number_unsigned:
            out += std::to_string(v.get<std::uint64_t>());
            return;
        case T::number_float:
            append_f64(out, v.get<double>());
            return;
        case T::string:
            append_string(out, v.get_ref<const std::string&>());
            return;
        case T::binary:
            out += "null";
            return;
        case T::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                append_value(out, item);
            }
            out += ']';
            return;
        }
        case T::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ',';
                first = false;
                append_string(out, key);
                out += ':';
                append_value(out, item);
            }
            out += '}';
            return;
        }
    }
}

std::string dump(const nlohmann::json& v) {
    std::string out;
    append_value(out, v);
    return out;
}

// ---- reading -------------------------------------------------------------------------------
//
// nlohmann's SAX parser does the lexing (RFC 8259 grammar, UTF-8 validation, surrogate pairs,
// only space/tab/LF/CR as white space, nothing after the value in strict mode). What it does not
// do we add here: it silently skips a byte-order mark, it has no nesting limit, and its DOM would
// merge repeated keys. The builder keeps an explicit stack, so deep input never recurses.

namespace {

class TreeBuilder {
  public:
    using json_t = nlohmann::json;

    explicit TreeBuilder(int max_depth) : m_max_depth(max_depth) {}

    bool null() { return add(Value()); }
    bool boolean(bool b) {
        Value v;
        v.kind = Kind::Boolean;
        v.boolean = b;
        return add(std::move(v));
    }
    bool number_integer(json_t::number_integer_t n) {
        Value v;
        v.kind = Kind::Integer;
        v.integer = n;
        return add(std::move(v));
    }
    bool number_unsigned(json_t::number_unsigned_t n) {
        Value v;
        v.kind = Kind::Unsigned;
        v.unsigned_integer = n;
        return add(std::move(v));
    }
    bool number_float(json_t::number_float_t n, const json_t::string_t&) {
        Value v;
        v.kind = Kind::Float;
        v.number = n;
        return add(std::move(v));
    }
    bool string(json_t::string_t& s) {
        Value v;
        v.kind = Kind::String;
        v.text = std::move(s);
        return add(std::move(v));
    }
    bool binary(json_t::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Kind::Object); }
    bool key(json_t::string_t& k) {
        m_stack.back().keys.push_back(std::move(k));
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Kind::Array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

    Value take_root() { return std::move(m_root); }

  private:
    bool add(Value&& v) {
        if (m_stack.empty()) {
            m_root = std::move(v);
        } else {
            m_stack.back().items.push_back(std::move(v));
        }
        return true;
    }
    bool open(Kind kind) {
        if (m_stack.size() >= static_cast<std::size_t>(m_max_depth)) return false;
        m_stack.emplace_back().kind = kind;
        return true;
    }
    bool close() {
        Value v = std::move(m_stack.back());
        m_stack.pop_back();
        return add(std::move(v));
    }

    int m_max_depth;
    std::vector<Value> m_stack;  // the arrays and objects still open, outermost first
    Value m_root;
};

// Lends the items of a const tree, moves those of a tree given up.
template <class V>
using ItemRef =
    std::conditional_t<std::is_const_v<std::remove_reference_t<V>>, const Value&, Value&&>;

template <class V>
nlohmann::json dynamic_of(V&& v) {
    switch (v.kind) {
        case Kind::Null:
            return nullptr;
        case Kind::Boolean:
            return v.boolean;
        case Kind::Integer:
            return v.integer;
        case Kind::Unsigned:
            return v.unsigned_integer;
        case Kind::Float:
            return v.number;
        case Kind::String:
            return std::forward<V>(v).text;
        case Kind::Array: {
            auto out = nlohmann::json::array();
            out.get_ref<nlohmann::json::array_t&>().reserve(v.items.size());
            for (auto& item : v.items) {
                out.push_back(dynamic_of(static_cast<ItemRef<V>>(item)));
            }
            return out;
        }
        case Kind::Object: {
            auto out = nlohmann::json::object();
            auto& map = out.get_ref<nlohmann::json::object_t&>();
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                // Assignment, not insertion: a repeated key keeps its last value.
                map[v.keys[i]] = dynamic_of(static_cast<ItemRef<V>>(v.items[i]));
            }
            return out;
        }
    }
    return nullptr;
}

}  // namespace

double Value::as_double() const {
    switch (kind) {
        case Kind::Integer:
            return static_cast<double>(integer);
        case Kind::Unsigned:
            return static_cast<double>(unsigned_integer);
        case Kind::Float:
            return number;
        default:
            return 0.0;
    }
}

std::optional<Value> parse_tree(std::string_view text, int max_depth) {
    // nlohmann would skip a byte-order mark; a JSON text must not start with one.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB &&
        static_cast<unsigned char>(text[2]) == 0xBF) {
        return std::nullopt;
    }
    // nlohmann's lexer takes a NUL byte for the end of the input, so "{}\0junk" would pass. No
    // valid JSON text holds a raw NUL (inside a string it is a control character).
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    if (max_depth < 0) return std::nullopt;
    try {
        TreeBuilder builder(max_depth);
        if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                       nlohmann::json::input_format_t::json, true, false)) {
            return std::nullopt;
        }
        return builder.take_root();
    } catch (...) {
        // Only allocation failure can get here; it is a refusal like any other.
        return std::nullopt;
    }
}

nlohmann::json to_dynamic(const Value& v) {
    return dynamic_of(v);
}
nlohmann::json to_dynamic(Value&& v) {
    return dynamic_of(std::move(v));
}

namespace {

template <class V, class P>
bool find_members_in(V& object, std::span<const std::string_view> names, std::span<P> found,
                     bool ignore_unknown) {
    for (auto& f : found)
        f = nullptr;
    for (std::size_t i = 0; i < object.keys.size(); ++i) {
        const std::string& key = object.keys[i];
        std::size_t n = 0;
        while (n < names.size() && names[n] != key)
            ++n;
        if (n == names.size()) {
            if (!ignore_unknown) return false;
            continue;
        }
        if (found[n] != nullptr) return false;
        found[n] = &object.items[i];
    }
    return true;
}

}  // namespace

bool find_members(const Value& object, std::span<const std::string_view> names,
                  std::span<const Value*> found, bool ignore_unknown) {
    return find_members_in(object, names, found, ignore_unknown);
}
bool find_members(Value& object, std::span<const std::string_view> names, std::span<Value*> found,
                  bool ignore_unknown) {
    return find_members_in(object, names, found, ignore_unknown);
}

std::optional<nlohmann::json> parse_value(std::string_view text, int max_depth) {
    auto tree = parse_tree(text, max_depth);
    if (!tree) return std::nullopt;
    try {
        return to_dynamic(std::move(*tree));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace orvel::json
