#pragma once
// Client for a server that speaks the OpenAI-compatible chat-completions interface: the client
// record, model discovery and the two chat operations. The pieces of its wire format live in
// endpoints.hpp, replies.hpp and sse.hpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ai/chat.hpp"
#include "ai/error.hpp"
#include "ai/http.hpp"

namespace orvel {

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

    // The compact JSON of the message list: the system text first, then the turns.
    static std::string messages(const ChatRequest& request);
    // The compact JSON of a chat request body, keys in ascending order. `response_format` is
    // compact JSON too, written into the body as it is (a schema keeps its exact bytes).
    boost::asio::awaitable<std::string> chat_body(const ChatRequest& request,
                                                  const std::optional<std::string>& response_format,
                                                  bool stream);
    // The model to send: `model`, else the once-discovered first listed id (or "").
    boost::asio::awaitable<std::string> resolve_model();
    boost::asio::awaitable<Result<std::vector<std::string>>> list_models();

    // Whole answer with leading think blocks removed (possibly empty). `response_format` as for
    // chat_body.
    boost::asio::awaitable<Result<std::string>> complete(
        const ChatRequest& request, const std::optional<std::string>& response_format);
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

}  // namespace orvel
