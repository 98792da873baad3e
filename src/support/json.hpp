#pragma once
// The exact JSON writer shared by both layers: compact, our own escaping and number formatting.
// Reading is the strict reader's alone (json_tree.hpp).
//
// Request bodies are built as nlohmann::json values: their objects keep keys in ascending byte
// order.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvel::json {

// ---- writing -------------------------------------------------------------------------------

// Appends s as a JSON string: \" \\ \b \t \n \f \r, other controls as \u00xx (lower-case hex),
// everything else (solidus, DEL, non-ASCII) as raw bytes.
void append_string(std::string& out, std::string_view s);

// Shortest round-trip decimal form; plain notation when the decimal exponent lies in -6..12
// (f32) or -5..15 (f64), integral values end in ".0"; otherwise 1e-7 / 1.5e+13 style.
// Non-finite values are written as null.
void append_f32(std::string& out, float v);
void append_f64(std::string& out, double v);

// Compact form of a dynamic value: keys in the value's (sorted) order, floats via append_f64.
void append_value(std::string& out, const nlohmann::json& v);
std::string dump(const nlohmann::json& v);

}  // namespace orvel::json
