#include "support/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <version>

#include "support/json_tree.hpp"
#include "support/text.hpp"

namespace orvel::json {
namespace {

constexpr char k_hex[] = "0123456789abcdef";

constexpr std::uint64_t k_ones = 0x0101010101010101ULL;
constexpr std::uint64_t k_highs = 0x8080808080808080ULL;

// The high bit of each byte of x that is below `limit` (at most 0x80) is set in the result, and
// of no other byte, save that a byte above a flagged one may be flagged too (the borrow).
constexpr std::uint64_t bytes_below(std::uint64_t x, std::uint64_t limit) {
    return (x - k_ones * limit) & ~x & k_highs;
}
constexpr std::uint64_t bytes_equal(std::uint64_t x, char c) {
    return bytes_below(x ^ (k_ones * static_cast<unsigned char>(c)), 1);
}

// True when one of the 8 bytes is a control character, a quotation mark or a backslash: the
// bytes that a JSON string can hold only escaped.
bool needs_escape(std::uint64_t x) {
    return (bytes_below(x, 0x20) | bytes_equal(x, '"') | bytes_equal(x, '\\')) != 0;
}

// The number of bytes from p on that a JSON string holds as they are: eight at a time while
// none needs an escape, then one by one.
std::size_t plain_run(const char* const begin, const char* const end) {
    const char* p = begin;
    while (end - p >= 8) {
        std::uint64_t x;
        std::memcpy(&x, p, 8);
        if (needs_escape(x)) break;
        p += 8;
    }
    while (p != end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == '"' || c == '\\') break;
        ++p;
    }
    return static_cast<std::size_t>(p - begin);
}

// Writes the escape of a byte that needs one into out[0..6); returns its length.
std::size_t escape_byte(unsigned char c, char* out) {
    out[0] = '\\';
    switch (c) {
        case '"':
            out[1] = '"';
            return 2;
        case '\\':
            out[1] = '\\';
            return 2;
        case '\b':
            out[1] = 'b';
            return 2;
        case '\t':
            out[1] = 't';
            return 2;
        case '\n':
            out[1] = 'n';
            return 2;
        case '\f':
            out[1] = 'f';
            return 2;
        case '\r':
            out[1] = 'r';
            return 2;
        default:
            out[1] = 'u';
            out[2] = '0';
            out[3] = '0';
            out[4] = k_hex[c >> 4];
            out[5] = k_hex[c & 0xF];
            return 6;
    }
}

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
    const char* p = s.data();
    const char* const end = p + s.size();
    for (;;) {
        const std::size_t plain = plain_run(p, end);
        out.append(p, plain);
        p += plain;
        if (p == end) break;
        char escape[6];
        out.append(escape, escape_byte(static_cast<unsigned char>(*p++), escape));
    }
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
// limit, and its DOM merges repeated keys (and costs an allocation per value). This one reads
// RFC 8259 exactly into a tape: one array of 16-byte nodes per document, strings left in the
// text unless they hold escapes. It keeps an explicit stack of the open containers, which the
// depth limit bounds, instead of recursing.

class TapeReader {
  public:
    TapeReader(Document& document, std::string_view text, int max_depth)
        : m_document(document),
          m_begin(text.data()),
          m_p(text.data()),
          m_end(text.data() + text.size()),
          m_max_depth(max_depth < 0 ? 0 : static_cast<std::size_t>(max_depth)) {
        document.m_text = text;
        // Every node but the first takes at least two bytes of text (its value or key, and a
        // separator or a closing bracket), so this many always suffice: one allocation, never
        // regrown, left uninitialised (of a large one only the pages written become resident).
        const std::size_t capacity = text.size() / 2 + 1;
        document.m_nodes = std::make_unique_for_overwrite<Node[]>(capacity);
        m_next = document.m_nodes.get();
        m_limit = m_next + capacity;
    }

    // The one value of the whole text, with only JSON white space around it.
    bool read_document() {
        skip_space();
        for (;;) {
            // A value starts here.
            if (m_p == m_end) return false;
            const char c = *m_p;
            if (c == '[' || c == '{') {
                if (!open(c == '[' ? Kind::Array : Kind::Object)) return false;
                ++m_p;
                skip_space();
                if (m_p != m_end && *m_p == m_closer) {
                    ++m_p;
                    close();
                } else {
                    if (!begin_item()) return false;
                    continue;
                }
            } else if (!read_scalar(c)) {
                return false;
            }
            // A value has ended: closers until a comma asks for the next value, or the end.
            for (;;) {
                skip_space();
                if (m_top == nullptr) return m_p == m_end && !m_full;
                if (m_p == m_end) return false;
                if (*m_p == ',') {
                    ++m_p;
                    skip_space();
                    if (!begin_item()) return false;
                    break;
                }
                if (*m_p != m_closer) return false;
                ++m_p;
                close();
            }
        }
    }

  private:
    void skip_space() {
        while (m_p != m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t'))
            ++m_p;
    }

    Node* push(Kind kind) {
        // The tape cannot fill up (see the reservation); were it to, the document is refused
        // rather than written past its end.
        Node* n = &m_spare;
        if (m_next != m_limit) [[likely]] {
            n = m_next++;
        } else {
            m_full = true;
        }
        *n = Node{};
        n->kind = kind;
        return n;
    }

    // Opens an array or object at the current bracket: it becomes the innermost container.
    bool open(Kind kind) {
        if (m_depth == m_max_depth) return false;
        ++m_depth;
        if (m_top != nullptr) m_outer.push_back(m_top);
        m_top = push(kind);
        // Until the container closes, its byte count holds where it starts.
        m_top->extent.bytes = static_cast<std::uint32_t>(m_p - m_begin);
        m_closer = kind == Kind::Array ? ']' : '}';
        return true;
    }

    // Closes the innermost container at the byte after its closing bracket.
    void close() {
        Node::Extent& extent = m_top->extent;
        extent.span = static_cast<std::uint32_t>(m_next - m_top);
        extent.bytes = static_cast<std::uint32_t>(m_p - m_begin) - extent.bytes;
        --m_depth;
        if (m_outer.empty()) {
            m_top = nullptr;
            return;
        }
        m_top = m_outer.back();
        m_outer.pop_back();
        m_closer = m_top->kind == Kind::Array ? ']' : '}';
    }

    // The innermost container takes one more element or member (the counts cannot overflow:
    // there are fewer nodes than bytes); a member starts with its key and the colon.
    bool begin_item() {
        ++m_top->length;
        if (m_top->kind == Kind::Array) return true;
        if (m_p == m_end || *m_p != '"' || !read_string()) return false;
        skip_space();
        if (m_p == m_end || *m_p != ':') return false;
        ++m_p;
        skip_space();
        return true;
    }

    bool read_scalar(char c) {
        switch (c) {
            case '"':
                return read_string();
            case 't':
                push(Kind::Boolean)->boolean = true;
                return read_literal("true");
            case 'f':
                push(Kind::Boolean);
                return read_literal("false");
            case 'n':
                push(Kind::Null);
                return read_literal("null");
            default:
                return read_number();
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
        auto cp = static_cast<char32_t>(unit);
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate without a high one
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate must be followed at once by an escaped low one.
            if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u') return false;
            m_p += 2;
            const int low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        }
        text::append_utf8(out, cp);
        return true;
    }

    // A string as a node: left in the text when it holds no escape, else unescaped into the
    // document's buffer.
    bool read_string() {
        ++m_p;  // opening quotation mark
        const char* const start = m_p;
        m_p += plain_run(m_p, m_end);
        if (m_p == m_end) return false;
        if (*m_p == '"') {
            const auto length = static_cast<std::size_t>(m_p - start);
            ++m_p;
            Node* n = push(Kind::String);
            n->length = static_cast<std::uint32_t>(length);
            n->offset = static_cast<std::uint64_t>(start - m_begin);
            return true;
        }
        std::string& out = m_document.m_unescaped;
        // Unescaping never lengthens a text, so the strings still to come fit in the rest of the
        // text: one allocation at the first escape, never regrown.
        if (out.empty()) out.reserve(static_cast<std::size_t>(m_end - start));
        const std::size_t offset = out.size();
        out.append(start, static_cast<std::size_t>(m_p - start));
        for (;;) {
            if (*m_p != '\\') return false;  // a raw control character
            if (!read_escape(out)) return false;
            const char* const run = m_p;
            m_p += plain_run(m_p, m_end);
            if (m_p == m_end) return false;
            out.append(run, static_cast<std::size_t>(m_p - run));
            if (*m_p == '"') break;
        }
        ++m_p;
        Node* n = push(Kind::String);
        n->escaped = true;
        n->length = static_cast<std::uint32_t>(out.size() - offset);
        n->offset = offset;
        return true;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    bool read_number() {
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
            // 19 digits always fit in 64 bits; only a 20th can overflow, and any more do.
            int digits = 0;
            while (m_p != m_end && is_digit(*m_p)) {
                const auto d = static_cast<std::uint64_t>(*m_p - '0');
                if (digits >= 19 && (digits > 19 || magnitude > (UINT64_MAX - d) / 10)) {
                    overflow = true;
                }
                magnitude = magnitude * 10 + d;
                ++digits;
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
                push(Kind::Unsigned)->unsigned_integer = magnitude;
                return true;
            }
            if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                push(Kind::Integer)->integer = static_cast<std::int64_t>(0 - magnitude);
                return true;
            }
        }
        // Everything else is a double: correctly rounded, an underflow reads as zero, and a
        // magnitude beyond the double range is refused.
        double value = 0.0;
#if defined(__cpp_lib_to_chars)
        const auto res = std::from_chars(start, m_p, value);
        if (res.ec == std::errc()) {
            if (res.ptr != m_p) return false;
            push(Kind::Float)->number = value;
            return true;
        }
        if (res.ec != std::errc::result_out_of_range) return false;
#endif
        // Out of range for from_chars (or a standard library without its floating-point form,
        // such as the fuzzers' libc++): strtod rounds just as correctly in the "C" locale that
        // this program never leaves, and tells underflow (zero) from overflow (infinity).
        const std::string token(start, m_p);
        value = std::strtod(token.c_str(), nullptr);
        if (!std::isfinite(value)) return false;
        push(Kind::Float)->number = value;
        return true;
    }

    Document& m_document;
    const char* const m_begin;
    const char* m_p;
    const char* const m_end;
    const std::size_t m_max_depth;
    Node* m_next = nullptr;   // where the next node goes
    Node* m_limit = nullptr;  // the end of the tape
    Node m_spare{};           // written instead when the tape is full
    bool m_full = false;
    Node* m_top = nullptr;       // the innermost open array or object
    char m_closer = 0;           // its closing bracket
    std::size_t m_depth = 0;     // open arrays and objects
    std::vector<Node*> m_outer;  // the open ones around m_top, outermost first
};

double Value::as_double() const {
    switch (kind()) {
        case Kind::Integer:
            return static_cast<double>(integer());
        case Kind::Unsigned:
            return static_cast<double>(unsigned_integer());
        case Kind::Float:
            return number();
        default:
            return 0.0;
    }
}

std::string_view Value::text() const {
    const char* base = m_node->escaped ? m_document->m_unescaped.data() : m_document->m_text.data();
    return {base + m_node->offset, m_node->length};
}

Items Value::items() const {
    return {ItemIterator(m_document, m_node + 1),
            ItemIterator(m_document, m_node + m_node->extent.span)};
}

Members Value::members() const {
    return {MemberIterator(m_document, m_node + 1),
            MemberIterator(m_document, m_node + m_node->extent.span)};
}

Value Value::item(std::size_t index) const {
    if (!is_array() || index >= size()) return {};
    auto it = items().begin();
    for (std::size_t i = 0; i < index; ++i)
        ++it;
    return *it;
}

Value Value::member(std::string_view key) const {
    if (!is_object()) return {};
    Value found;
    for (const Member m : members()) {
        if (m.key == key) found = m.value;
    }
    return found;
}

std::optional<Document> parse_tree(std::string_view text, int max_depth) {
    // A JSON text never starts with a byte-order mark. Offsets and counts on the tape are 32
    // bits wide where they count bytes of one string.
    if (text.starts_with("\xEF\xBB\xBF") || text.size() > UINT32_MAX) return std::nullopt;
    // Outside strings every byte of a JSON text is ASCII, and no UTF-8 sequence can hold the
    // ASCII quotation mark that ends a string: the whole text is UTF-8 exactly when every
    // string is. Checked once here, in one pass, strings need only be scanned for their end.
    if (!text::is_valid_utf8(text)) return std::nullopt;
    try {
        std::optional<Document> document(std::in_place);
        TapeReader reader(*document, text, max_depth);
        if (!reader.read_document()) return std::nullopt;
        return document;
    } catch (...) {
        // Only allocation failure can get here; it is a refusal like any other.
        return std::nullopt;
    }
}

bool find_members(Value object, std::span<const std::string_view> names, std::span<Value> found,
                  bool ignore_unknown) {
    for (auto& f : found)
        f = Value();
    for (const Member m : object.members()) {
        std::size_t n = 0;
        while (n < names.size() && names[n] != m.key)
            ++n;
        if (n == names.size()) {
            if (!ignore_unknown) return false;
            continue;
        }
        if (found[n].present()) return false;
        found[n] = m.value;
    }
    return true;
}

Value at_pointer(Value root, std::initializer_list<std::string_view> tokens) {
    Value node = root;
    for (const std::string_view token : tokens) {
        if (node.is_object()) {
            node = node.member(token);
        } else if (node.is_array()) {
            if (token.empty() || (token.size() > 1 && token[0] == '0')) return {};
            std::size_t index = 0;
            for (const char c : token) {
                if (c < '0' || c > '9' || index > node.size()) return {};
                index = index * 10 + static_cast<std::size_t>(c - '0');
            }
            node = node.item(index);
        } else {
            return {};
        }
        if (!node.present()) return {};
    }
    return node;
}

// ---- the sorted compact form ---------------------------------------------------------------

namespace {

// Writes into a string through a cursor, growing it geometrically; finish() cuts it to what
// was written. Spares the per-character bookkeeping of appending to the string itself.
class Output {
  public:
    Output(std::string& out, std::size_t expected) : m_out(out) {
        const std::size_t used = out.size();
        m_out.resize(used + expected);
        m_pos = m_out.data() + used;
        m_end = m_out.data() + m_out.size();
    }
    void finish() { m_out.resize(static_cast<std::size_t>(m_pos - m_out.data())); }

    // Room for n more bytes: where to write them.
    char* room(std::size_t n) {
        if (static_cast<std::size_t>(m_end - m_pos) < n) [[unlikely]]
            grow(n);
        return m_pos;
    }
    void advance(std::size_t n) { m_pos += n; }
    void put(char c) {
        *room(1) = c;
        ++m_pos;
    }
    void put(std::string_view s) {
        std::memcpy(room(s.size()), s.data(), s.size());
        m_pos += s.size();
    }
    void put_string(std::string_view s) {
        put('"');
        const char* p = s.data();
        const char* const end = p + s.size();
        for (;;) {
            const std::size_t plain = plain_run(p, end);
            put(std::string_view(p, plain));
            p += plain;
            if (p == end) break;
            advance(escape_byte(static_cast<unsigned char>(*p++), room(6)));
        }
        put('"');
    }

  private:
    [[gnu::noinline]] void grow(std::size_t n) {
        const auto used = static_cast<std::size_t>(m_pos - m_out.data());
        m_out.resize(std::max(m_out.size() * 2, used + n));
        m_pos = m_out.data() + used;
        m_end = m_out.data() + m_out.size();
    }

    std::string& m_out;
    char* m_pos;
    char* m_end;
};

class SortedWriter {
  public:
    SortedWriter(Output& out, const Document* document) : m_out(out), m_document(document) {}

    // Writes the value at n; gives the node after it (and its subtree).
    const Node* write(const Node* n) {
        switch (n->kind) {
            case Kind::Null:
                m_out.put("null");
                break;
            case Kind::Boolean:
                m_out.put(n->boolean ? std::string_view("true") : std::string_view("false"));
                break;
            case Kind::Integer:
                put_integer(n->integer);
                break;
            case Kind::Unsigned:
                if (n->unsigned_integer < 10) {
                    m_out.put(static_cast<char>('0' + n->unsigned_integer));
                } else {
                    put_integer(n->unsigned_integer);
                }
                break;
            case Kind::Float: {
                // append_f64's form, through a small string that stays in its local buffer.
                std::string number;
                append_f64(number, n->number);
                m_out.put(number);
                break;
            }
            case Kind::String:
                m_out.put_string(Value(m_document, n).text());
                break;
            case Kind::Array: {
                m_out.put('[');
                const Node* const end = n + n->extent.span;
                const Node* item = n + 1;
                if (item != end) item = write(item);
                while (item != end) {
                    m_out.put(',');
                    item = write(item);
                }
                m_out.put(']');
                return end;
            }
            case Kind::Object:
                write_object(Value(m_document, n));
                return n + n->extent.span;
        }
        return n + 1;
    }

  private:
    template <class I>
    void put_integer(I i) {
        char* const at = m_out.room(24);
        const auto res = std::to_chars(at, at + 24, i);
        m_out.advance(static_cast<std::size_t>(res.ptr - at));
    }

    void write_object(Value v) {
        const std::size_t first = m_members.size();
        for (const Member m : v.members())
            m_members.push_back(m);
        const std::size_t last = m_members.size();
        // By key, and among equal keys in the order written (later members lie further on the
        // tape), so that the last of a run is the value that counts.
        std::sort(m_members.begin() + static_cast<std::ptrdiff_t>(first),
                  m_members.begin() + static_cast<std::ptrdiff_t>(last),
                  [](const Member& a, const Member& b) {
                      if (const int c = a.key.compare(b.key); c != 0) return c < 0;
                      return a.value.node() < b.value.node();
                  });
        m_out.put('{');
        bool any = false;
        for (std::size_t i = first; i < last; ++i) {
            // m_members grows (and may move) while a value is written: index, never iterate.
            if (i + 1 < last && m_members[i + 1].key == m_members[i].key) continue;
            if (any) m_out.put(',');
            any = true;
            const Member m = m_members[i];
            m_out.put_string(m.key);
            m_out.put(':');
            write(m.value.node());
        }
        m_out.put('}');
        m_members.resize(first);
    }

    Output& m_out;
    const Document* m_document;
    // The members of the objects being written, each object's run sorted in place: a stack
    // shared by the nesting levels, so that one allocation serves the whole value.
    std::vector<Member> m_members;
};

}  // namespace

void append_sorted(std::string& out, Value v) {
    // The compact form is rarely longer than the text read (numbers such as 1e2 grow).
    const std::size_t expected = v.is_array() || v.is_object() ? v.node()->extent.bytes : 32;
    Output output(out, expected);
    SortedWriter(output, v.document()).write(v.node());
    output.finish();
}

std::string dump_sorted(Value v) {
    std::string out;
    append_sorted(out, v);
    return out;
}

}  // namespace orvel::json
