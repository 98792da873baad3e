#pragma once
// Checks on the inputs of an embed request, and the reading of the engine's embeddings reply.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ai/error.hpp"

namespace orvel::local {

// 1 to 16 texts, each non-blank after trimming White_Space and at most 2,000 bytes.
bool valid_inputs(const std::vector<std::string>& inputs);

// One unit-length vector of `dimension` values per input, in input order, or Parse.
Result<std::vector<std::vector<float>>> parse_response(std::string_view body, std::size_t count,
                                                       std::size_t dimension);

}  // namespace orvel::local
