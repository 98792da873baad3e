#pragma once
// The pieces that every typed reader of a JSON tree shares. Every refusal is the same Parse:
// which key or type was at fault never leaves the reader.

#include <expected>
#include <string>

#include "ai/error.hpp"
#include "support/json_tree.hpp"

namespace orvel::json {

inline std::unexpected<AiError> refuse() {
    return fail(AiError::parse());
}

// The text of a string value; Parse for any other kind.
inline Result<std::string> take_string(Value v) {
    if (!v.is_string()) return refuse();
    return std::string(v.text());
}

}  // namespace orvel::json
