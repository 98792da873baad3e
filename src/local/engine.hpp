#pragma once
// The supervised local inference engine and the execution of one job on it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ai/chat.hpp"
#include "ai/error.hpp"
#include "ai/openai_compat.hpp"
#include "local/job.hpp"
#include "local/model_store.hpp"
#include "local/protocol.hpp"
#include "support/process.hpp"

namespace orvel::local {

// BackendUnavailable text of an engine whose owner ended before the engine served its model.
inline constexpr std::string_view k_engine_exit_text =
    "The local inference engine stopped while loading the model.";
// Put between the system text and the schema's compact JSON.
inline constexpr std::string_view k_schema_instruction =
    "\nReturn JSON matching this schema, including every required field. Use null for unknown "
    "values where allowed. Do not invent missing facts.\n";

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
    // lists the model (k_limits.engine_readiness). Errors: ModelUnavailable, Io,
    // BackendUnavailable (engine ended while loading; sets start_failed), TimedOut.
    boost::asio::awaitable<Result<void>> ensure_model(std::string_view model_id);
    // Closes the owner's pipe, waits k_limits.owner_exit, then kills its group. Never fails.
    boost::asio::awaitable<void> stop();
    // Completes when the running owner has ended, whatever ended it: it is then reaped, and
    // what is left of its process group is killed first. Never completes while no owner runs.
    // Safe to abandon.
    boost::asio::awaitable<void> owner_ended();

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
    // Polls the model list every k_limits.readiness_poll until it names `alias`;
    // BackendUnavailable with the engine-exit text as soon as the owner has ended. No limit of
    // its own.
    boost::asio::awaitable<Result<void>> wait_engine_ready(OpenAiCompatibleChat& client,
                                                           std::string_view alias);
    // wait_engine_ready under the readiness limit: TimedOut when it passes.
    boost::asio::awaitable<Result<void>> ready_timeout(OpenAiCompatibleChat& client,
                                                       std::string_view alias);
    boost::asio::awaitable<Result<Reply>> run_generate(std::string model, GenerateJob job,
                                                       const DeltaCallback& on_delta);
    boost::asio::awaitable<Result<Reply>> run_embed(std::string model, EmbedJob job);

    // The owner process with its stdin pipe; released by stop(), or killed on drop.
    std::optional<ChildProcess> m_owner;
    std::filesystem::path m_engine_path;
    ModelStore m_store;
    std::string m_model;
    std::unique_ptr<OpenAiCompatibleChat> m_chat_client;
    std::optional<EmbeddingEndpoint> m_embedding_endpoint;
    bool m_start_failed = false;
};

// {"json_schema":{"name":"result","schema":S,"strict":true},"type":"json_schema"} for a schema S
// given in its compact, key-sorted JSON (as GenerateJob keeps it), written in as it is.
std::optional<std::string> json_schema_response_format(const std::optional<std::string>& schema);

// The system text followed by the schema instruction and the schema's compact, key-sorted JSON.
std::string schema_system_text(std::string system, std::string_view schema);

// The engine-owner arguments after the program: "--engine-owner", the engine path and the
// engine's own command line (the embedding flags only for the embedding model).
std::vector<std::string> engine_owner_args(const std::filesystem::path& engine_path,
                                           const std::filesystem::path& model_path,
                                           std::uint16_t port, std::string_view model_id);

}  // namespace orvel::local
