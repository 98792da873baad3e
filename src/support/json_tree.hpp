#pragma once
// The strict reader's tree: one JSON text read exactly once into a tape of 16-byte nodes in one
// array, objects kept as written (keys in order, repeated keys kept), so that typed readers can
// refuse repeated or unknown keys. Strings that need no unescaping are not copied: they are
// views of the text read, which must outlive the document.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::json {

enum class Kind : std::uint8_t {
    Null,
    Boolean,
    Integer,   // an integer written with a minus sign (fits in int64)
    Unsigned,  // an integer written without sign (fits in uint64)
    Float,     // any other number (fraction, exponent, or too large for 64 bits)
    String,
    Array,
    Object,
};

// One value on the tape. An array is followed by its elements, an object by its members, each
// a key (a String node) and then its value.
struct Node {
    // Array, Object: `span` counts the nodes of the whole subtree, itself included, so that the
    // next sibling is `span` nodes further on; `bytes` is the length of its text, brackets
    // included.
    struct Extent {
        std::uint32_t span;
        std::uint32_t bytes;
    };

    Kind kind;
    bool escaped;          // String: the text lies in the document's own buffer
    bool boolean;          // Boolean: the value
    std::uint32_t length;  // String: bytes; Array: elements; Object: members
    union {
        std::uint64_t offset;  // String: where the text starts (in the input or the buffer)
        Extent extent;         // Array, Object
        std::int64_t integer;
        std::uint64_t unsigned_integer;
        double number;
    };
};
static_assert(sizeof(Node) == 16);

class Document;
class ItemIterator;
class MemberIterator;

// The elements or members of a value, for range-for.
template <class Iterator>
class Range {
  public:
    Range(Iterator first, Iterator last) : m_first(first), m_last(last) {}
    Iterator begin() const { return m_first; }
    Iterator end() const { return m_last; }

  private:
    Iterator m_first;
    Iterator m_last;
};
using Items = Range<ItemIterator>;
using Members = Range<MemberIterator>;

// A view of one value of a document: valid while the document lives (unmoved) and the text it
// was read from too. A default-constructed view stands for an absent value.
class Value {
  public:
    Value() = default;
    Value(const Document* document, const Node* node) : m_document(document), m_node(node) {}

    bool present() const { return m_node != nullptr; }
    // The kind of a present value.
    Kind kind() const { return m_node->kind; }
    // Kind tests, false for an absent value.
    bool is(Kind k) const { return m_node != nullptr && m_node->kind == k; }
    bool is_null() const { return is(Kind::Null); }
    bool is_boolean() const { return is(Kind::Boolean); }
    bool is_string() const { return is(Kind::String); }
    bool is_array() const { return is(Kind::Array); }
    bool is_object() const { return is(Kind::Object); }
    bool is_number() const { return is(Kind::Integer) || is(Kind::Unsigned) || is(Kind::Float); }

    bool boolean() const { return m_node->boolean; }
    std::int64_t integer() const { return m_node->integer; }
    std::uint64_t unsigned_integer() const { return m_node->unsigned_integer; }
    double number() const { return m_node->number; }
    // The numeric value widened or converted to double (numbers only).
    double as_double() const;
    // String: the unescaped UTF-8 text.
    std::string_view text() const;
    // Array: the number of elements; Object: the number of members.
    std::size_t size() const { return m_node->length; }

    // Array: the elements, in order.
    Items items() const;
    // Array: the element at `index` (found by walking); absent past the end, and when this is no
    // array or absent itself.
    Value item(std::size_t index) const;
    // Object: the members, in order, repeated keys included.
    Members members() const;
    // The value of the last member named `key` (the one a dynamic value would keep); absent
    // when there is none, and when this is no object or absent itself.
    Value member(std::string_view key) const;

    const Node* node() const { return m_node; }
    const Document* document() const { return m_document; }

    // The node after the subtree of `n`.
    static const Node* next(const Node* n) {
        return n + ((n->kind == Kind::Array || n->kind == Kind::Object) ? n->extent.span : 1);
    }

  private:
    const Document* m_document = nullptr;
    const Node* m_node = nullptr;
};

class ItemIterator {
  public:
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    ItemIterator() = default;
    ItemIterator(const Document* d, const Node* n) : m_document(d), m_node(n) {}
    Value operator*() const { return Value(m_document, m_node); }
    ItemIterator& operator++() {
        m_node = Value::next(m_node);
        return *this;
    }
    ItemIterator operator++(int) {
        auto old = *this;
        ++*this;
        return old;
    }
    bool operator==(const ItemIterator& o) const { return m_node == o.m_node; }

  private:
    const Document* m_document = nullptr;
    const Node* m_node = nullptr;
};

struct Member {
    std::string_view key;
    Value value;
};

class MemberIterator {
  public:
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    MemberIterator() = default;
    MemberIterator(const Document* d, const Node* n) : m_document(d), m_node(n) {}
    Member operator*() const {
        return {Value(m_document, m_node).text(), Value(m_document, m_node + 1)};
    }
    MemberIterator& operator++() {
        m_node = Value::next(m_node + 1);
        return *this;
    }
    MemberIterator operator++(int) {
        auto old = *this;
        ++*this;
        return old;
    }
    bool operator==(const MemberIterator& o) const { return m_node == o.m_node; }

  private:
    const Document* m_document = nullptr;
    const Node* m_node = nullptr;
};

// One JSON text read strictly. Holds the tape and the unescaped strings; borrows the text.
class Document {
  public:
    Value root() const { return Value(this, m_nodes.get()); }

  private:
    friend class Value;
    friend class TapeReader;
    std::string_view m_text;
    std::unique_ptr<Node[]> m_nodes;  // the tape, reserved for the most nodes a text can hold
    std::string m_unescaped;
};

// Reads exactly one JSON value (RFC 8259) surrounded only by space, tab, LF or CR. Refuses a
// byte-order mark, invalid UTF-8, escapes of unpaired surrogates, numbers beyond the double
// range and nesting deeper than max_depth (counting the outermost array or object as level 1).
// The reader's own wording of a fault is never exposed: failure is just nullopt. The document
// borrows `text`.
std::optional<Document> parse_tree(std::string_view text, int max_depth = 127);

// Looks up the members of `object` named in `names`: found[i] is the value of names[i], or
// absent. Returns false when a named key occurs more than once, or, unless ignore_unknown, when
// a key outside `names` occurs. `object` must be an object; names and found have the same size.
bool find_members(Value object, std::span<const std::string_view> names, std::span<Value> found,
                  bool ignore_unknown);

// The value that an RFC 6901 pointer with these reference tokens names, or an absent value. A
// token names the member of an object (the last of repeated ones, as a dynamic value keeps it)
// or the element of an array at a canonical index ("0", never "00" or "+0"). Tokens hold no "~"
// or "/", so they need no unescaping.
Value at_pointer(Value root, std::initializer_list<std::string_view> tokens);

// Appends the compact JSON of a value with every object's keys in ascending byte order and a
// repeated key keeping only its last value; integers as written (without a plus sign or leading
// zeros), other numbers in append_f64's form, strings in append_string's.
void append_sorted(std::string& out, Value v);
std::string dump_sorted(Value v);

}  // namespace orvel::json
