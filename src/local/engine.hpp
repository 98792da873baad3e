#pragma once
// The supervised local inference engine and the execution of one job on it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/chat.hpp"
#include "ai/error.hpp"
#include "ai/openai_compat.hpp"
#include "local/job.hpp"
#include "local/protocol.hpp"
#include "local/store.hpp"
#include "support/process.hpp"

namespace orvel::local {

struct EmbeddingEndpoint {
    std::string url;
    std::string key;
};

class LocalEngine {
  public:
    LocalEngine(std::filesystem::path engine_path, ModelStore store);
    ~LocalEngine();
    LocalEngine(LocalEngine&&) noexcept;
    LocalEngine& operator=(LocalEngine&&) noexcept;

    // Reuses the running engine when it serves `model_id` and lives; otherwise stops it,
    // verifies the model file and starts a new engine (fresh port and key) and waits until it
    // lists the model (180 s). Errors: ModelUnavailable, Io, BackendUnavailable (engine ended
    // while loading; sets start_failed), TimedOut.
    boost::asio::awaitable<Result<void>> ensure_model(std::string_view model_id);
    // Closes the owner's pipe, waits 10 s, then kills its group. Never fails.
    boost::asio::awaitable<void> stop();

    // The job's terminal reply (complete or embedded) or one error; never sends replies itself.
    boost::asio::awaitable<Result<Reply>> run_job(std::string model, JobKind kind,
                                                  const DeltaCallback& on_delta);

    bool start_failed() const { return m_start_failed; }
    const std::string& model() const { return m_model; }
    OpenAiCompatibleChat* chat_client() { return m_chat_client.get(); }
    const std::optional<EmbeddingEndpoint>& embedding_endpoint() const {
        return m_embedding_endpoint;
    }

  private:
    // The owner process with its stdin pipe; released by stop(), or killed on drop.
    std::optional<ChildProcess> m_owner;
    std::filesystem::path m_engine_path;
    ModelStore m_store;
    std::string m_model;
    std::unique_ptr<OpenAiCompatibleChat> m_chat_client;
    std::optional<EmbeddingEndpoint> m_embedding_endpoint;
    bool m_start_failed = false;
};

// {"json_schema":{"name":"result","schema":S,"strict":true},"type":"json_schema"} for a schema.
std::optional<nlohmann::json> json_schema_response_format(std::optional<nlohmann::json> schema);

}  // namespace orvel::local
