/*
 * Derives endpoint URLs from a base URL. The chat endpoint appends "/chat/completions" unless it
 * is already there. The models endpoint strips that suffix again and appends "/models".
 */
#include "ai/endpoints.hpp"

#include "support/text.hpp"

namespace orvel {

namespace {

constexpr std::string_view k_chat_suffix = "/chat/completions";

}  // namespace

std::optional<std::string> chat_completions_endpoint(std::string_view base_url) {
    std::string_view url = text::trim_white_space(base_url);
    if (url.empty()) return std::nullopt;
    if (!url.starts_with("http://") && !url.starts_with("https://")) return std::nullopt;
    if (url.ends_with('/')) url.remove_suffix(1);
    std::string endpoint(url);
    if (!url.ends_with(k_chat_suffix)) endpoint += k_chat_suffix;
    return endpoint;
}

std::optional<std::string> models_endpoint(std::string_view base_url) {
    auto chat = chat_completions_endpoint(base_url);
    if (!chat) return std::nullopt;
    std::string_view rest = *chat;
    while (rest.ends_with(k_chat_suffix))
        rest.remove_suffix(k_chat_suffix.size());
    std::string endpoint(rest);
    endpoint += "/models";
    return endpoint;
}

}  // namespace orvel
