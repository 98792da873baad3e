#pragma once
// The endpoints of an OpenAI-compatible server, derived from its base URL.

#include <optional>
#include <string>
#include <string_view>

namespace orvel {

// Chat endpoint of a base URL, or nullopt when the base URL is unusable.
std::optional<std::string> chat_completions_endpoint(std::string_view base_url);
std::optional<std::string> models_endpoint(std::string_view base_url);

}  // namespace orvel
