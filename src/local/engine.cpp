#include "local/engine.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <variant>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <boost/asio/this_coro.hpp>

#include "ai/http.hpp"
#include "local/catalog.hpp"
#include "local/embeddings.hpp"
#include "local/limits.hpp"
#include "local/registration.hpp"
#include "local/version.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/json_tree.hpp"
#include "support/race.hpp"

namespace orvel::local {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view k_chat_context_size = "16384";
constexpr std::string_view k_embedding_context_size = "2048";
constexpr float k_temperature = 0.2f;
constexpr float k_top_p = 0.9f;
constexpr std::size_t k_embedding_dimension = 1024;
constexpr std::string_view k_key_variable = "LLAMA_API_KEY";

// A free loopback port: the system picks one for a listener that is closed again at once. The
// engine binds it a moment later; losing it to another program in between ends that engine,
// which the readiness wait reports like any other early exit.
Result<std::uint16_t> free_loopback_port() {
    Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return fail(AiError::from_errno(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.get(), 1) != 0) {
        return fail(AiError::from_errno(errno));
    }
    socklen_t length = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return fail(AiError::from_errno(errno));
    }
    return ntohs(address.sin_port);
}

// The running program's path: the name the owner is shown under and, where the platform has
// no handle on the running image, the file that is started.
Result<std::filesystem::path> running_executable() {
#ifdef __APPLE__
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return fail(AiError::io("executable"));
    buffer.resize(std::strlen(buffer.c_str()));
    return std::filesystem::path(buffer);
#else
    std::error_code ec;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(AiError::from(ec));
    return path;
#endif
}

#ifdef __linux__
// Executing this link starts the image the server itself runs, even after its file was
// replaced or deleted on disk (a package upgrade): the owner is always the server's own build.
constexpr std::string_view k_running_image = "/proc/self/exe";
#endif

// What the owner is started from, and the argv[0] it is shown under.
struct OwnerProgram {
    std::string path;
    std::string name;
};

Result<OwnerProgram> owner_program() {
#ifdef __linux__
    // The name is only shown (in process listings); the link's own name stands in when the
    // query fails. After a deletion it ends in " (deleted)", which is what it is.
    auto name = running_executable();
    return OwnerProgram{std::string(k_running_image),
                        name ? name->native() : std::string(k_running_image)};
#else
    auto path = running_executable();
    if (!path) return fail(path.error());
    return OwnerProgram{path->native(), path->native()};
#endif
}

// The runtime's own environment with the engine key in place of any inherited one.
std::vector<std::string> owner_environment(const std::string& key) {
    std::vector<std::string> env;
    const std::string prefix = std::string(k_key_variable) + "=";
    for (std::string& entry : current_environment()) {
        if (!entry.starts_with(prefix)) env.push_back(std::move(entry));
    }
    env.push_back(prefix + key);
    return env;
}

nlohmann::json embeddings_body(std::string_view model, const std::vector<std::string>& inputs) {
    nlohmann::json body = nlohmann::json::object();
    body["model"] = model;
    body["input"] = inputs;
    body["encoding_format"] = "float";
    return body;
}

HttpRequest embeddings_request(const EmbeddingEndpoint& endpoint, std::string_view model,
                               const std::vector<std::string>& inputs) {
    HttpRequest request = HttpRequest::post_json(endpoint.url, embeddings_body(model, inputs));
    request.header("Authorization", "Bearer " + endpoint.key);
    return request;
}

bool has_exited(ChildProcess& owner) {
    auto status = owner.try_wait();
    // A failed query counts as still running: the next cycle asks again. (A child collected by
    // somebody else is not a failure: it has ended.)
    return status && status->has_value();
}

}  // namespace

std::optional<std::string> json_schema_response_format(const std::optional<std::string>& schema) {
    if (!schema) return std::nullopt;
    constexpr std::string_view k_head = R"({"json_schema":{"name":"result","schema":)";
    constexpr std::string_view k_tail = R"(,"strict":true},"type":"json_schema"})";
    std::string format;
    format.reserve(k_head.size() + schema->size() + k_tail.size());
    format += k_head;
    format += *schema;
    format += k_tail;
    return format;
}

std::string schema_system_text(std::string system, std::string_view schema) {
    system.reserve(system.size() + k_schema_instruction.size() + schema.size());
    system += k_schema_instruction;
    system += schema;
    return system;
}

std::vector<std::string> engine_owner_args(const std::filesystem::path& engine_path,
                                           const std::filesystem::path& model_path,
                                           std::uint16_t port, std::string_view model_id) {
    const bool embedding = model_id == k_embedding_model_id;
    std::vector<std::string> args = {
        "--engine-owner",
        engine_path.native(),
        "--model",
        model_path.native(),
        "--host",
        "127.0.0.1",
        "--port",
        std::to_string(port),
        "--alias",
        std::string(model_id),
        "--ctx-size",
        std::string(embedding ? k_embedding_context_size : k_chat_context_size),
        "--parallel",
        "1",
        "--n-gpu-layers",
        "99",
        "--no-webui",
        "--no-agent",
        "--no-ui-mcp-proxy",
        "--no-slots",
        "--no-warmup",
        "--log-disable",
    };
    if (embedding) {
        for (const char* arg : {"--embedding", "--pooling", "last", "--batch-size", "2048",
                                "--ubatch-size", "2048"}) {
            args.emplace_back(arg);
        }
    }
    return args;
}

LocalEngine::LocalEngine(std::filesystem::path engine_path, ModelStore store)
    : m_engine_path(std::move(engine_path)), m_store(std::move(store)) {}
// Dropping the state with a live owner kills the owner's whole process group (the owner leads
// it and the engine inherits it), so no engine outlives an owner that had no chance to end it.
LocalEngine::~LocalEngine() = default;
LocalEngine::LocalEngine(LocalEngine&&) noexcept = default;
LocalEngine& LocalEngine::operator=(LocalEngine&&) noexcept = default;

asio::awaitable<Result<void>> LocalEngine::ensure_model(std::string_view model_id) {
    const std::string id(model_id);
    if (m_owner && !m_model.empty() && m_model == id && !has_exited(*m_owner))
        co_return Result<void>();

    co_await stop();

    auto entry = catalog::model(id);
    if (!entry) co_return fail(entry.error());
    const CatalogModel& model = **entry;
    const bool embedding = model.id == k_embedding_model_id;

    auto model_path = co_await m_store.verify(model);
    if (!model_path) co_return fail(model_path.error());

    auto port = free_loopback_port();
    if (!port) co_return fail(port.error());
    const std::string key = uuid_v4_hex() + uuid_v4_hex();
    const std::string base_url = "http://127.0.0.1:" + std::to_string(*port) + "/v1";
    auto program = owner_program();
    if (!program) co_return fail(program.error());

    SpawnOptions command;
    command.program = std::move(program->path);
    command.arg0 = std::move(program->name);
    command.args = engine_owner_args(m_engine_path, *model_path, *port, id);
    command.env = owner_environment(key);
    command.stdin_pipe = true;
    // The owner leads its own process group and the engine inherits it, so a kill of the owner
    // (stop's escalation, or dropping the handle) reaches the engine as well.
    command.new_process_group = true;
    // Beneath the pipe, which cannot wake an owner that is stopped: the kernel wakes the owner
    // when we die, however we die, and its stdin watch then sees the pipe's end and stops the
    // engine. Woken, not killed: the engine's own parent-death SIGKILL is gone after a
    // privileged exec (set-group-ID, file capabilities), and an owner killed with us would leave
    // such an engine running with its model loaded and its port open. SIGCONT does nothing to
    // an owner that runs. The signal follows the thread that starts the owner, and this runs on
    // the loop's thread, the process's main thread, which ends only with the process.
    command.parent_death_signal = SIGCONT;
    auto owner = ChildProcess::spawn(co_await asio::this_coro::executor, command);
    if (!owner) co_return fail(AiError::from(owner.error()));
    m_owner.emplace(std::move(*owner));

    auto http_client = std::make_shared<SecureHttpClient>();
    auto chat = std::make_unique<OpenAiCompatibleChat>(base_url, key, id, std::move(http_client));
    chat->temperature = k_temperature;
    chat->top_p = k_top_p;
    chat->is_local = true;

    auto ready = co_await ready_timeout(*chat, id);
    if (!ready) {
        if (ready.error().kind() == ErrorKind::BackendUnavailable) m_start_failed = true;
        co_return fail(ready.error());
    }
    m_start_failed = false;
    m_model = id;
    m_chat_client = std::move(chat);
    if (embedding) m_embedding_endpoint = EmbeddingEndpoint{base_url + "/embeddings", key};
    co_return Result<void>();
}

asio::awaitable<Result<void>> LocalEngine::wait_engine_ready(OpenAiCompatibleChat& client,
                                                             std::string_view alias) {
    for (;;) {
        if (!m_owner || has_exited(*m_owner)) {
            co_return fail(AiError::backend_unavailable(std::string(k_engine_exit_text)));
        }
        auto ids = co_await client.list_models();
        if (ids) {
            for (const std::string& listed : *ids) {
                if (listed == alias) co_return Result<void>();
            }
        }
        co_await sleep_until(Clock::now() + k_limits.readiness_poll);
    }
}

asio::awaitable<Result<void>> LocalEngine::ready_timeout(OpenAiCompatibleChat& client,
                                                         std::string_view alias) {
    const auto deadline = Clock::now() + k_limits.engine_readiness;
    auto outcome = co_await race(wait_engine_ready(client, alias), sleep_until(deadline));
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    co_return fail(AiError::timed_out());
}

asio::awaitable<void> LocalEngine::stop() {
    m_chat_client.reset();
    m_embedding_endpoint.reset();
    m_model.clear();
    if (!m_owner) co_return;
    // Taken out first: abandoned during the wait below, the handle dies with this frame and its
    // kill-on-drop ends the owner's group.
    ChildProcess owner = std::move(*m_owner);
    m_owner.reset();

    owner.close_stdin();
    auto outcome = co_await race(owner.wait(), sleep_until(Clock::now() + k_limits.owner_exit));
    if (outcome.index() == 1) {
        // The owner did not react to its closed pipe: end it and its engine together.
        (void)owner.kill();
        (void)co_await owner.wait();
    }
}

asio::awaitable<void> LocalEngine::owner_ended() {
    if (!m_owner) {
        co_await sleep_until(Clock::time_point::max());
        co_return;
    }
    // A failed wait ends this too: the caller's stop() then releases the handle all the same.
    (void)co_await m_owner->wait();
}

asio::awaitable<Result<Reply>> LocalEngine::run_job(std::string model, JobKind kind,
                                                    const DeltaCallback& on_delta) {
    if (auto* generate = std::get_if<GenerateJob>(&kind)) {
        co_return co_await run_generate(std::move(model), std::move(*generate), on_delta);
    }
    co_return co_await run_embed(std::move(model), std::move(std::get<EmbedJob>(kind)));
}

asio::awaitable<Result<Reply>> LocalEngine::run_generate(std::string model, GenerateJob job,
                                                         const DeltaCallback& on_delta) {
    auto ready = co_await ensure_model(model);
    if (!ready) co_return fail(ready.error());

    std::optional<std::string> schema = std::move(job.schema);
    if (schema && *schema == "null") schema.reset();  // null means no schema, as on the wire
    if (schema) job.request.system = schema_system_text(std::move(job.request.system), *schema);
    if (!m_chat_client) co_return fail(AiError::parse());

    if (job.stream) {
        // The streamed text is passed on as it came: no think-block removal, no JSON check.
        auto text = co_await m_chat_client->stream(std::move(job.request), on_delta);
        if (!text) co_return fail(text.error());
        co_return Reply(CompleteReply{std::move(*text)});
    }

    std::optional<std::string> format = json_schema_response_format(schema);
    schema.reset();  // the format holds it now
    auto answer = co_await m_chat_client->complete(job.request, format);
    if (!answer) co_return fail(answer.error());
    // The JSON test comes first, so an empty answer to a schema is Parse, not EmptyResponse.
    if (format && !json::parse_tree(*answer)) co_return fail(AiError::parse());
    if (answer->empty()) co_return fail(AiError::empty_response());
    co_return Reply(CompleteReply{std::move(*answer)});
}

asio::awaitable<Result<Reply>> LocalEngine::run_embed(std::string model, EmbedJob job) {
    auto ready = co_await ensure_model(model);
    if (!ready) co_return fail(ready.error());
    auto entry = catalog::model(model);
    if (!entry) co_return fail(entry.error());
    if ((*entry)->id != k_embedding_model_id) co_return fail(AiError::parse());
    if (!m_embedding_endpoint) co_return fail(AiError::parse());

    HttpRequest request = embeddings_request(*m_embedding_endpoint, model, job.inputs);
    std::optional<Result<HttpResponse>> response;
    {
        // A client of its own for this one request, released before the answer is examined.
        SecureHttpClient client;
        response.emplace(co_await client.send(std::move(request)));
    }
    if (!*response) co_return fail(response->error());
    if (!(*response)->is_success()) co_return fail(AiError::parse());
    auto vectors = parse_response((*response)->body, job.inputs.size(), k_embedding_dimension);
    if (!vectors) co_return fail(vectors.error());
    co_return Reply(EmbeddedReply{std::move(*vectors)});
}

}  // namespace orvel::local
