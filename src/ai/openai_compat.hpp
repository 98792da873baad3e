#pragma once
// Client for a server that speaks the OpenAI-compatible chat-completions interface.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/chat.hpp"
#include "ai/error.hpp"
#include "ai/http.hpp"

namespace orvel {

// Chat endpoint of a base URL, or nullopt when the base URL is unusable.
std::optional<std::string> chat_completions_endpoint(std::string_view base_url);
std::optional<std::string> models_endpoint(std::string_view base_url);
// Ids of the elements that are objects with a string "id", in order, duplicates kept.
std::vector<std::string> model_ids(const nlohmann::json& data_elements);
// Removes leading <think>...</think> blocks (and the white space before each).
std::string strip_think_blocks(std::string_view text);
// Api with the first 240 characters of body.
AiError api_error(std::string_view body);

// The text without leading and trailing Unicode White_Space.
std::string trim_white_space(std::string_view text);
// Reads a whole (non-streamed) 2xx chat reply: Parse, Truncated, StreamError for an unfinished
// local answer, else the content with leading think blocks removed.
Result<std::string> read_completion_reply(std::string_view body, bool is_local,
                                          std::uint32_t max_tokens);
// Api for a non-2xx streamed reply: the body (lossy UTF-8) without line feeds, or "Status N"
// when that leaves nothing, cut to 240 characters.
AiError stream_status_error(std::uint16_t status, std::string_view body);

namespace detail {
struct ModelCell;  // once-initialised cell with its single permit
}

class OpenAiCompatibleChat final : public ChatModel {
  public:
    OpenAiCompatibleChat(std::string base_url, std::string api_key, std::string_view model,
                         std::shared_ptr<HttpClient> http_client);
    ~OpenAiCompatibleChat() override;
    OpenAiCompatibleChat(OpenAiCompatibleChat&&) noexcept;
    OpenAiCompatibleChat& operator=(OpenAiCompatibleChat&&) noexcept;

    // Settable by the owner before the first request.
    std::optional<float> temperature;
    std::optional<float> top_p;
    bool is_local = false;

    const std::string& base_url() const { return m_base_url; }
    const std::string& api_key() const { return m_api_key; }
    const std::string& model() const { return m_model; }

    static std::vector<nlohmann::json> messages(const ChatRequest& request);
    boost::asio::awaitable<nlohmann::json> chat_body(
        const ChatRequest& request, const std::optional<nlohmann::json>& response_format,
        bool stream);
    // The model to send: `model`, else the once-discovered first listed id (or "").
    boost::asio::awaitable<std::string> resolve_model();
    boost::asio::awaitable<Result<std::vector<std::string>>> list_models();

    // Whole answer with leading think blocks removed (possibly empty).
    boost::asio::awaitable<Result<std::string>> complete(
        const ChatRequest& request, const std::optional<nlohmann::json>& response_format);
    boost::asio::awaitable<Result<std::string>> stream(ChatRequest request,
                                                       const DeltaCallback& on_delta) override;

  private:
    std::string m_base_url;
    std::string m_api_key;
    std::string m_model;
    std::shared_ptr<HttpClient> m_http_client;
    std::unique_ptr<SecureHttpClient> m_stream_client;
    std::unique_ptr<detail::ModelCell> m_resolved_model;
};

// State that handle_sse_line works on.
struct SseContext {
    bool is_local;
    bool& stopped;
    std::uint32_t max_tokens;
    std::string& answer;
    const DeltaCallback& on_delta;
};
Result<LineStep> handle_sse_line(SseContext& context, std::string_view line);

}  // namespace orvel
