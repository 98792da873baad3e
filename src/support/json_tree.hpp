#pragma once
// The strict reader's tree: one JSON text read exactly once, with objects kept as written (keys
// in order, repeated keys kept), so that typed readers can refuse repeated or unknown keys, which
// the dynamic value (sorted, last duplicate wins) can no longer tell.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

class Value {
  public:
    Kind kind = Kind::Null;
    union {
        bool boolean;
        std::int64_t integer;
        std::uint64_t unsigned_integer;
        double number;
    };
    std::string text;               // String: the unescaped UTF-8 text
    std::vector<Value> items;       // Array: the elements; Object: the member values
    std::vector<std::string> keys;  // Object: the member keys, parallel to items

    Value() : unsigned_integer(0) {}

    bool is_string() const { return kind == Kind::String; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_object() const { return kind == Kind::Object; }
    bool is_number() const {
        return kind == Kind::Integer || kind == Kind::Unsigned || kind == Kind::Float;
    }
    // The numeric value widened or converted to double (numbers only).
    double as_double() const;
};

// Reads exactly one JSON value under the rules of parse_value (no BOM, only space, tab, LF and CR
// around it, valid UTF-8, no unpaired surrogate escapes, nesting at most max_depth, counting the
// outermost array or object as level 1). nullopt on any fault.
std::optional<Value> parse_tree(std::string_view text, int max_depth = 127);

// The dynamic value of a tree: keys sorted, a repeated key keeping its last value; integers as
// int64 or uint64, other numbers as double.
nlohmann::json to_dynamic(const Value& v);
nlohmann::json to_dynamic(Value&& v);

// Looks up the members of `object` named in `names`: found[i] points to the value of names[i], or
// is null when absent. Returns false when a named key occurs more than once, or, unless
// ignore_unknown, when a key outside `names` occurs. `object` must be an object; names and found
// have the same size.
bool find_members(const Value& object, std::span<const std::string_view> names,
                  std::span<const Value*> found, bool ignore_unknown);
// The same for a tree that the caller may take values out of.
bool find_members(Value& object, std::span<const std::string_view> names, std::span<Value*> found,
                  bool ignore_unknown);

}  // namespace orvel::json
