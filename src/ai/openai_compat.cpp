// The OpenAI-compatible client: the request body, model discovery, the model list and the two
// chat operations. The pure pieces of the wire format they use live in endpoints.cpp,
// replies.cpp and sse.cpp.

#include "ai/openai_compat.hpp"

#include <chrono>
#include <list>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "ai/endpoints.hpp"
#include "ai/policy.hpp"
#include "ai/replies.hpp"
#include "ai/sse.hpp"
#include "support/json.hpp"
#include "support/json_tree.hpp"
#include "support/signal.hpp"
#include "support/text.hpp"

namespace orvel {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds k_models_timeout{10};
constexpr std::chrono::seconds k_complete_timeout{900};
constexpr std::string_view k_local_unfinished_stream =
    "The local model stream ended before completion.";

// An abandoned coroutine ends the way Asio's own operations end when cancelled.
[[noreturn]] void throw_abandoned() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

bool is_cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

// Sends through the shared client. A reply outside 2xx fails as Api with its text ("unknown"
// when it has none).
asio::awaitable<Result<HttpResponse>> send_for_success(HttpClient& client, HttpRequest request) {
    auto response = co_await client.send(std::move(request));
    if (!response) co_return fail(std::move(response).error());
    if (!response->is_success()) {
        std::string text = response->text();
        co_return fail(api_error(text.empty() ? "unknown" : text));
    }
    co_return std::move(response);
}

}  // namespace

namespace detail {

// The once-initialised model name. All its users run on the one event-loop thread, so its state
// needs no lock; waiting calls sleep on a signal of their own that the cell notifies to wake
// them.
struct ModelCell {
    struct Waiter {
        explicit Waiter(ModelCell& cell, const asio::any_io_executor& executor)
            : cell(cell), signal(executor) {
            cell.waiters.push_back(this);
        }
        // A waiter that was handed the permit but never used it (its call was abandoned before
        // it resumed) hands it on, so discovery never stalls.
        ~Waiter() {
            std::erase(cell.waiters, this);
            if (granted && !claimed && !cell.value) cell.pass_permit();
        }
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;

        ModelCell& cell;
        Signal signal;  // notified when the value is set or the permit is handed to this waiter
        bool granted = false;
        bool claimed = false;
    };

    // Releases the permit when discovery ends without a value (its call was abandoned).
    struct PermitHolder {
        explicit PermitHolder(ModelCell& cell) : cell(cell) {}
        ~PermitHolder() {
            if (!cell.value) cell.pass_permit();
        }
        PermitHolder(const PermitHolder&) = delete;
        PermitHolder& operator=(const PermitHolder&) = delete;
        ModelCell& cell;
    };

    void pass_permit() {
        if (waiters.empty()) {
            permit_taken = false;
            return;
        }
        Waiter* next = waiters.front();
        waiters.pop_front();
        next->granted = true;
        next->signal.notify();
    }

    void set(std::string v) {
        value = std::move(v);
        permit_taken = false;
        for (Waiter* w : waiters)
            w->signal.notify();
        waiters.clear();
    }

    std::optional<std::string> value;  // set once, final
    bool permit_taken = false;         // a call is running discovery (or is about to)
    std::list<Waiter*> waiters;        // in arrival order; each lives in its call's frame
};

}  // namespace detail

OpenAiCompatibleChat::OpenAiCompatibleChat(std::string base_url, std::string api_key,
                                           std::string_view model,
                                           std::shared_ptr<HttpClient> http_client)
    : m_base_url(std::move(base_url)),
      m_api_key(std::move(api_key)),
      m_model(text::trim_white_space(model)),
      m_http_client(std::move(http_client)),
      m_stream_client(std::make_unique<SecureHttpClient>()),
      m_resolved_model(std::make_unique<detail::ModelCell>()) {}

OpenAiCompatibleChat::~OpenAiCompatibleChat() = default;
OpenAiCompatibleChat::OpenAiCompatibleChat(OpenAiCompatibleChat&&) noexcept = default;
OpenAiCompatibleChat& OpenAiCompatibleChat::operator=(OpenAiCompatibleChat&&) noexcept = default;

namespace {

void append_message(std::string& out, std::string_view role, std::string_view content) {
    out += R"({"content":)";
    json::append_string(out, content);
    out += R"(,"role":")";
    out += role;
    out += R"("})";
}

}  // namespace

std::string OpenAiCompatibleChat::messages(const ChatRequest& request) {
    std::size_t bytes = request.system.size() + 64;
    for (const ChatTurn& turn : request.turns)
        bytes += turn.content.size() + 48;
    std::string out;
    out.reserve(bytes);
    out += '[';
    append_message(out, "system", request.system);
    for (const ChatTurn& turn : request.turns) {
        out += ',';
        append_message(out, turn.role == ChatRole::User ? "user" : "assistant", turn.content);
    }
    out += ']';
    return out;
}

asio::awaitable<std::string> OpenAiCompatibleChat::chat_body(
    const ChatRequest& request, const std::optional<std::string>& response_format, bool stream) {
    const std::string model = co_await resolve_model();

    // Written directly, keys in ascending byte order as every object this program writes, so
    // that the response format (a schema of up to a megabyte) goes in as its bytes are.
    const std::string message_list = messages(request);
    std::string body;
    body.reserve(message_list.size() + model.size() +
                 (response_format ? response_format->size() : 0) + 256);
    body += '{';
    if (is_local)
        body += R"("cache_prompt":false,"chat_template_kwargs":{"enable_thinking":false},)";
    body += R"("max_tokens":)";
    body += std::to_string(request.max_tokens);
    body += R"(,"messages":)";
    body += message_list;
    body += R"(,"model":)";
    json::append_string(body, model);
    if (response_format) {
        body += R"(,"response_format":)";
        body += *response_format;
    }
    body += stream ? R"(,"stream":true)" : R"(,"stream":false)";
    if (temperature) {
        body += R"(,"temperature":)";
        json::append_f64(body, static_cast<double>(*temperature));
    }
    if (top_p) {
        body += R"(,"top_p":)";
        json::append_f64(body, static_cast<double>(*top_p));
    }
    body += '}';
    co_return body;
}

asio::awaitable<std::string> OpenAiCompatibleChat::resolve_model() {
    if (!m_model.empty()) co_return m_model;
    detail::ModelCell& cell = *m_resolved_model;
    if (cell.value) co_return *cell.value;

    if (cell.permit_taken) {
        detail::ModelCell::Waiter waiter(cell, co_await asio::this_coro::executor);
        const auto settled = [&] { return cell.value || waiter.granted; };
        if (!co_await waiter.signal.wait_until(settled)) throw_abandoned();
        if (cell.value) co_return *cell.value;
        waiter.claimed = true;
    } else {
        cell.permit_taken = true;
    }

    detail::ModelCell::PermitHolder holder(cell);
    auto ids = co_await list_models();
    // A discovery cut short by abandonment has learnt nothing: the next waiter tries again.
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) throw_abandoned();
    std::string value = ids && !ids->empty() ? ids->front() : std::string();
    cell.set(value);
    co_return value;
}

asio::awaitable<Result<std::vector<std::string>>> OpenAiCompatibleChat::list_models() {
    auto url = models_endpoint(m_base_url);
    if (!url) co_return fail(AiError::bad_url());

    HttpRequest request;
    request.method = "GET";
    request.url = std::move(*url);
    request.timeout = k_models_timeout;
    if (!m_api_key.empty()) request.header("Authorization", "Bearer " + m_api_key);

    auto response = co_await send_for_success(*m_http_client, std::move(request));
    if (!response) co_return fail(std::move(response).error());
    const auto document = json::parse_tree(response->body);
    if (!document) co_return fail(AiError::parse());
    // Ids only from an object's "data" array (model_ids gives none for anything else).
    co_return model_ids(document->root().member("data"));
}

asio::awaitable<Result<std::string>> OpenAiCompatibleChat::complete(
    const ChatRequest& request, const std::optional<std::string>& response_format) {
    auto endpoint = chat_completions_endpoint(m_base_url);
    if (!endpoint) co_return fail(AiError::bad_url());
    if (auto allowed = require_secure_endpoint(*endpoint); !allowed) {
        co_return fail(std::move(allowed).error());
    }

    HttpRequest http_request;
    http_request.method = "POST";
    http_request.url = std::move(*endpoint);
    http_request.header("content-type", "application/json");
    http_request.body = co_await chat_body(request, response_format, false);
    http_request.timeout = k_complete_timeout;
    if (!m_api_key.empty()) http_request.header("Authorization", "Bearer " + m_api_key);

    auto response = co_await send_for_success(*m_http_client, std::move(http_request));
    if (!response) co_return fail(std::move(response).error());
    co_return read_completion_reply(response->body, is_local, request.max_tokens);
}

asio::awaitable<Result<std::string>> OpenAiCompatibleChat::stream(ChatRequest request,
                                                                  const DeltaCallback& on_delta) {
    auto endpoint = chat_completions_endpoint(m_base_url);
    if (!endpoint) co_return fail(AiError::bad_url());
    if (auto allowed = require_secure_endpoint(*endpoint); !allowed) {
        co_return fail(std::move(allowed).error());
    }

    // Named rather than a temporary: GCC 12 mishandles class temporaries in co_await operands.
    const std::optional<std::string> no_response_format;
    HttpRequest http_request;
    http_request.method = "POST";
    http_request.url = *endpoint;
    http_request.header("Content-Type", "application/json");
    if (!m_api_key.empty()) http_request.header("Authorization", "Bearer " + m_api_key);
    http_request.body = co_await chat_body(request, no_response_format, true);

    auto response = co_await m_stream_client->open(std::move(http_request));
    if (!response) co_return fail(std::move(response).error());

    if (const std::uint16_t status = response->status(); status < 200 || status > 299) {
        // A body that cannot be read counts as empty, so the status stands in for it.
        std::string error_body;
        for (;;) {
            auto piece = co_await response->next_chunk();
            if (!piece) error_body.clear();
            if (!piece || !*piece) break;
            error_body += **piece;
        }
        co_return fail(stream_status_error(status, error_body));
    }

    // The handler runs synchronously between body reads; once the operation is abandoned it
    // delivers nothing more, even for lines that had already arrived.
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    bool stopped = false;
    std::string answer;
    SseContext context{is_local, stopped, request.max_tokens, answer, on_delta};
    const LineHandler on_line = [&](std::string_view line) -> Result<LineStep> {
        if (is_cancelled(cancellation)) return LineStep::Stop;
        return handle_sse_line(context, line);
    };
    if (auto read = co_await stream_lines(*response, *endpoint, on_line); !read) {
        co_return fail(std::move(read).error());
    }
    if (is_cancelled(cancellation)) throw_abandoned();

    if (is_local && !stopped) {
        co_return fail(AiError::stream_error(std::string(k_local_unfinished_stream)));
    }
    co_return answer;
}

}  // namespace orvel
