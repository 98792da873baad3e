#include "support/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <version>

#include "support/json_tree.hpp"

namespace orvel::json {
namespace {

constexpr char k_hex[] = "0123456789abcdef";

// Writes v from its shortest round-trip digits, choosing plain or exponent notation. Works in
// stack buffers only: an embedded reply writes 16,384 of these on the loop thread.
template <class F>
void append_float(std::string& out, F v, int plain_min_exp, int plain_max_exp) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char sci[48];
    const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    const char* p = sci;
    const char* const end = res.ptr;
    char text[64];
    std::size_t len = 0;
    if (*p == '-') {
        text[len++] = '-';
        ++p;
    }
    char digits[24];
    std::size_t n = 0;
    for (; p < end && *p != 'e'; ++p) {
        if (*p != '.') digits[n++] = *p;
    }
    ++p;  // 'e'
    const bool exp_negative = *p == '-';
    ++p;  // sign
    int exponent = 0;
    for (; p < end; ++p)
        exponent = exponent * 10 + (*p - '0');
    if (exp_negative) exponent = -exponent;

    if (v == 0) {
        text[len++] = '0';
        text[len++] = '.';
        text[len++] = '0';
    } else if (exponent >= plain_min_exp && exponent <= plain_max_exp) {
        if (exponent >= 0) {
            const auto int_len = static_cast<std::size_t>(exponent) + 1;
            for (std::size_t i = 0; i < int_len; ++i)
                text[len++] = i < n ? digits[i] : '0';
            text[len++] = '.';
            if (n > int_len) {
                for (std::size_t i = int_len; i < n; ++i)
                    text[len++] = digits[i];
            } else {
                text[len++] = '0';
            }
        } else {
            text[len++] = '0';
            text[len++] = '.';
            for (int i = 0; i < -exponent - 1; ++i)
                text[len++] = '0';
            for (std::size_t i = 0; i < n; ++i)
                text[len++] = digits[i];
        }
    } else {
        text[len++] = digits[0];
        if (n > 1) {
            text[len++] = '.';
            for (std::size_t i = 1; i < n; ++i)
                text[len++] = digits[i];
        }
        text[len++] = 'e';
        text[len++] = exponent < 0 ? '-' : '+';
        const auto r =
            std::to_chars(text + len, text + sizeof text, exponent < 0 ? -exponent : exponent);
        len = static_cast<std::size_t>(r.ptr - text);
    }
    out.append(text, len);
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
// Our own reader rather than nlohmann's: its lexer copies every byte twice (once for its error
// messages), takes a NUL byte for the end of the input, skips a byte-order mark, has no nesting
// limit, and its DOM merges repeated keys. This one reads RFC 8259 exactly, copies runs of plain
// string bytes at once, and keeps objects as written. It recurses once per nesting level, which
// the depth limit bounds.

namespace {

class Reader {
  public:
    Reader(std::string_view text, int max_depth)
        : m_p(text.data()), m_end(text.data() + text.size()), m_depth_left(max_depth) {}

    // The one value of the whole text, with only JSON white space around it.
    bool read_document(Value& out) {
        skip_space();
        if (!read_value(out)) return false;
        skip_space();
        return m_p == m_end;
    }

  private:
    void skip_space() {
        while (m_p != m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t'))
            ++m_p;
    }

    bool read_value(Value& out) {
        if (m_p == m_end) return false;
        switch (*m_p) {
            case '{':
                return read_object(out);
            case '[':
                return read_array(out);
            case '"':
                out.kind = Kind::String;
                return read_string(out.text);
            case 't':
                out.kind = Kind::Boolean;
                out.boolean = true;
                return read_literal("true");
            case 'f':
                out.kind = Kind::Boolean;
                out.boolean = false;
                return read_literal("false");
            case 'n':
                out.kind = Kind::Null;
                return read_literal("null");
            default:
                return read_number(out);
        }
    }

    bool read_literal(std::string_view word) {
        if (static_cast<std::size_t>(m_end - m_p) < word.size() ||
            std::string_view(m_p, word.size()) != word) {
            return false;
        }
        m_p += word.size();
        return true;
    }

    bool enter() { return m_depth_left-- > 0; }
    void leave() { ++m_depth_left; }

    bool read_array(Value& out) {
        if (!enter()) return false;
        out.kind = Kind::Array;
        ++m_p;  // [
        skip_space();
        if (m_p != m_end && *m_p == ']') {
            ++m_p;
            leave();
            return true;
        }
        for (bool more = true; more;) {
            if (!read_value(out.items.emplace_back())) return false;
            if (!after_item(']', more)) return false;
        }
        return true;
    }

    // After an element or member: a comma (more follows) or the container's closer (done).
    bool after_item(char closer, bool& more) {
        skip_space();
        if (m_p == m_end) return false;
        if (*m_p == ',') {
            ++m_p;
            skip_space();
            return true;
        }
        if (*m_p != closer) return false;
        ++m_p;
        leave();
        more = false;
        return true;
    }

    bool read_object(Value& out) {
        if (!enter()) return false;
        out.kind = Kind::Object;
        ++m_p;  // {
        skip_space();
        if (m_p != m_end && *m_p == '}') {
            ++m_p;
            leave();
            return true;
        }
        for (bool more = true; more;) {
            if (m_p == m_end || *m_p != '"') return false;
            if (!read_string(out.keys.emplace_back())) return false;
            skip_space();
            if (m_p == m_end || *m_p != ':') return false;
            ++m_p;
            skip_space();
            if (!read_value(out.items.emplace_back())) return false;
            if (!after_item('}', more)) return false;
        }
        return true;
    }

    // The length of the well-formed UTF-8 sequence (RFC 3629: no overlong forms, no surrogates,
    // nothing above U+10FFFF) starting with the non-ASCII byte at p, or 0.
    static std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
        const unsigned char b = p[0];
        std::size_t len;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return 0;
        }
        if (static_cast<std::size_t>(end - p) < len) return 0;
        if (p[1] < lo || p[1] > hi) return 0;
        for (std::size_t i = 2; i < len; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF) return 0;
        }
        return len;
    }

    // True when one of the 8 bytes needs a closer look: a quotation mark, a backslash, a
    // control character or a non-ASCII byte.
    static bool needs_attention(std::uint64_t x) {
        constexpr std::uint64_t k_ones = 0x0101010101010101ULL;
        constexpr std::uint64_t k_highs = 0x8080808080808080ULL;
        const auto has_zero = [](std::uint64_t v) { return (v - k_ones) & ~v & k_highs; };
        const std::uint64_t below_space = (x - k_ones * 0x20) & ~x & k_highs;
        return ((x & k_highs) | below_space | has_zero(x ^ (k_ones * '"')) |
                has_zero(x ^ (k_ones * '\\'))) != 0;
    }

    int hex4() {
        if (m_end - m_p < 4) return -1;
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_p[i];
            int d;
            if (c >= '0' && c <= '9') {
                d = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                d = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                d = c - 'A' + 10;
            } else {
                return -1;
            }
            v = v * 16 + d;
        }
        m_p += 4;
        return v;
    }

    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    bool read_escape(std::string& out) {
        ++m_p;  // backslash
        if (m_p == m_end) return false;
        const char c = *m_p++;
        switch (c) {
            case '"':
            case '\\':
            case '/':
                out += c;
                return true;
            case 'b':
                out += '\b';
                return true;
            case 'f':
                out += '\f';
                return true;
            case 'n':
                out += '\n';
                return true;
            case 'r':
                out += '\r';
                return true;
            case 't':
                out += '\t';
                return true;
            case 'u':
                break;
            default:
                return false;
        }
        const int unit = hex4();
        if (unit < 0) return false;
        auto cp = static_cast<std::uint32_t>(unit);
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate without a high one
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate must be followed at once by an escaped low one.
            if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u') return false;
            m_p += 2;
            const int low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
        }
        append_utf8(out, cp);
        return true;
    }

    bool read_string(std::string& out) {
        ++m_p;  // opening quotation mark
        for (;;) {
            const char* run = m_p;
            // Plain bytes go over in runs: eight at a time while none needs attention.
            while (m_end - m_p >= 8) {
                std::uint64_t x;
                std::memcpy(&x, m_p, 8);
                if (needs_attention(x)) break;
                m_p += 8;
            }
            while (m_p != m_end) {
                const auto c = static_cast<unsigned char>(*m_p);
                if (c >= 0x80) {
                    const std::size_t len =
                        utf8_sequence(reinterpret_cast<const unsigned char*>(m_p),
                                      reinterpret_cast<const unsigned char*>(m_end));
                    if (len == 0) return false;
                    m_p += len;
                } else if (c >= 0x20 && c != '"' && c != '\\') {
                    ++m_p;
                } else {
                    break;
                }
            }
            out.append(run, static_cast<std::size_t>(m_p - run));
            if (m_p == m_end) return false;
            if (*m_p == '"') {
                ++m_p;
                return true;
            }
            if (*m_p != '\\') return false;  // a raw control character
            if (!read_escape(out)) return false;
        }
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    bool read_number(Value& out) {
        const char* start = m_p;
        const bool negative = *m_p == '-';
        if (negative) ++m_p;
        if (m_p == m_end || !is_digit(*m_p)) return false;
        // Integer part: 0, or a digit 1-9 followed by digits; accumulated while it fits.
        std::uint64_t magnitude = 0;
        bool overflow = false;
        if (*m_p == '0') {
            ++m_p;
        } else {
            while (m_p != m_end && is_digit(*m_p)) {
                const auto d = static_cast<std::uint64_t>(*m_p - '0');
                if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
                magnitude = magnitude * 10 + d;
                ++m_p;
            }
        }
        bool integral = true;
        if (m_p != m_end && *m_p == '.') {
            integral = false;
            ++m_p;
            if (m_p == m_end || !is_digit(*m_p)) return false;
            while (m_p != m_end && is_digit(*m_p))
                ++m_p;
        }
        if (m_p != m_end && (*m_p == 'e' || *m_p == 'E')) {
            integral = false;
            ++m_p;
            if (m_p != m_end && (*m_p == '+' || *m_p == '-')) ++m_p;
            if (m_p == m_end || !is_digit(*m_p)) return false;
            while (m_p != m_end && is_digit(*m_p))
                ++m_p;
        }
        if (integral && !overflow) {
            if (!negative) {
                out.kind = Kind::Unsigned;
                out.unsigned_integer = magnitude;
                return true;
            }
            if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                out.kind = Kind::Integer;
                out.integer = static_cast<std::int64_t>(0 - magnitude);
                return true;
            }
        }
        // Everything else is a double: correctly rounded, an underflow reads as zero, and a
        // magnitude beyond the double range is refused.
        out.kind = Kind::Float;
#if defined(__cpp_lib_to_chars)
        const auto res = std::from_chars(start, m_p, out.number);
        if (res.ec == std::errc()) return res.ptr == m_p;
        if (res.ec != std::errc::result_out_of_range) return false;
#endif
        // Out of range for from_chars (or a standard library without its floating-point form,
        // such as the fuzzers' libc++): strtod rounds just as correctly in the "C" locale that
        // this program never leaves, and tells underflow (zero) from overflow (infinity).
        const std::string token(start, m_p);
        const double d = std::strtod(token.c_str(), nullptr);
        if (!std::isfinite(d)) return false;
        out.number = d;
        return true;
    }

    const char* m_p;
    const char* m_end;
    int m_depth_left;  // arrays and objects that may still be opened inside the current one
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
    // A JSON text never starts with a byte-order mark.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB &&
        static_cast<unsigned char>(text[2]) == 0xBF) {
        return std::nullopt;
    }
    try {
        Value root;
        Reader reader(text, max_depth);
        if (!reader.read_document(root)) return std::nullopt;
        return root;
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
