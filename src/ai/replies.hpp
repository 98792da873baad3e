#pragma once
// What the replies of an OpenAI-compatible server mean: the model list, a whole chat answer and
// a failed reply.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai/error.hpp"

namespace orvel {

namespace json {
class Value;
}

// Ids of the elements that are objects with a string "id" (the last "id" of each, as for every
// repeated key), in order, duplicates kept; none when `data_elements` is no array.
std::vector<std::string> model_ids(json::Value data_elements);
// The string at /choices/0/finish_reason of a chat reply or stream event equals `reason`.
bool finish_reason_is(json::Value reply, std::string_view reason);
// Removes leading <think>...</think> blocks (and the white space before each).
std::string strip_think_blocks(std::string_view text);
// Api with the first 240 characters of body.
AiError api_error(std::string_view body);
// Reads a whole (non-streamed) 2xx chat reply: Parse, Truncated, StreamError for an unfinished
// local answer, else the content with leading think blocks removed.
Result<std::string> read_completion_reply(std::string_view body, bool is_local,
                                          std::uint32_t max_tokens);
// Api for a non-2xx streamed reply: the body (lossy UTF-8) without line feeds, or "Status N"
// when that leaves nothing, cut to 240 characters.
AiError stream_status_error(std::uint16_t status, std::string_view body);

}  // namespace orvel
