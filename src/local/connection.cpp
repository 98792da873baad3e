// One connection task: read the single request frame, authorise it, answer a ping or hand a
// valid job to the worker, then relay the job's replies until its terminal reply or until the
// client goes.

#include <openssl/crypto.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "local/catalog.hpp"
#include "local/embeddings.hpp"
#include "local/frame.hpp"
#include "local/race.hpp"
#include "local/server.hpp"
#include "local/server_internal.hpp"
#include "local/version.hpp"

namespace orvel::local {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto k_request_limit = std::chrono::seconds(5);
constexpr auto k_reply_write_limit = std::chrono::seconds(10);
constexpr std::uint32_t k_max_tokens = 8192;
constexpr std::size_t k_max_prompt_bytes = 98'304;
constexpr std::size_t k_max_client_bytes = 64;

constexpr std::string_view k_unauthorized = "Unauthorized or incompatible local runtime request.";

// What the checks make of an embed or generate request.
enum class Verdict {
    Unknown,  // model id outside the catalogue: closed without a reply
    Invalid,  // failed with Parse
    Valid,
};

bool valid_client(std::string_view client) {
    if (client.empty() || client.size() > k_max_client_bytes) return false;
    for (const char c : client) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Bytes of the system text and the turns' contents; roles and the schema do not count.
std::size_t prompt_bytes(const ChatRequest& request) {
    std::size_t total = request.system.size();
    for (const ChatTurn& turn : request.turns)
        total += turn.content.size();
    return total;
}

// The catalogue lookup comes first, so an unknown id gets no reply even when other fields are
// invalid too.
Verdict check(const EmbedAction& action) {
    auto entry = catalog::model(action.model);
    if (!entry) return Verdict::Unknown;
    if ((*entry)->id != k_embedding_model_id) return Verdict::Invalid;
    if (!valid_inputs(action.inputs)) return Verdict::Invalid;
    return valid_client(action.client) ? Verdict::Valid : Verdict::Invalid;
}

Verdict check(const GenerateAction& action) {
    auto entry = catalog::model(action.model);
    if (!entry) return Verdict::Unknown;
    if ((*entry)->id == k_embedding_model_id) return Verdict::Invalid;
    const std::uint32_t max_tokens = action.request.max_tokens;
    if (max_tokens < 1 || max_tokens > k_max_tokens) return Verdict::Invalid;
    if (prompt_bytes(action.request) > k_max_prompt_bytes) return Verdict::Invalid;
    return valid_client(action.client) ? Verdict::Valid : Verdict::Invalid;
}

JobItem make_job(EmbedAction action, UnboundedSender<Reply> reply) {
    return {std::move(action.client),
            Job{std::move(action.model), EmbedJob{std::move(action.inputs)}, std::move(reply)}};
}

JobItem make_job(GenerateAction action, UnboundedSender<Reply> reply) {
    return {std::move(action.client),
            Job{std::move(action.model),
                GenerateJob{std::move(action.request), std::move(action.schema), action.stream},
                std::move(reply)}};
}

// Ends the connection: the peer sees the end of our data, then the socket is released.
void close_connection(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

// One of the task's own replies, written without a time limit; the connection ends after it
// whatever the outcome. The reply is borrowed: callers pass a named object, because GCC 12
// mishandles class temporaries created inside a co_await expression (it releases a copy whose
// strings still point into the caller's frame).
asio::awaitable<void> answer(tcp::socket& socket, const Reply& reply) {
    (void)co_await write_frame(socket, reply);
    close_connection(socket);
}

// A 1-byte read that notices the client leaving: any outcome other than our own cancellation
// (a byte, end of stream, an error) is recorded.
asio::awaitable<void> watch_client(tcp::socket& socket,
                                   std::optional<boost::system::error_code>& outcome) {
    std::array<char, 1> byte{};
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(byte), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec != asio::error::operation_aborted) outcome = ec;
}

// Relays the job's replies until its terminal reply, the end of its reply queue, a failed or
// stalled write, or the client's departure.
asio::awaitable<void> relay(tcp::socket& socket, Receiver<Reply>& replies) {
    for (;;) {
        std::optional<boost::system::error_code> client_event;
        co_await wait_any(watch_client(socket, client_event), replies.wait_nonempty());
        const bool gone = client_event.has_value();
        const bool reply_ready = replies.size() > 0 || replies.is_closed();
        // Both ready: either may be taken.
        if (gone && (!reply_ready || pick_random(2) == 0)) co_return;
        auto reply = replies.try_receive();
        if (!reply) co_return;  // the worker dropped the job without a terminal reply
        auto written = co_await until_deadline(write_frame(socket, *reply),
                                               Clock::now() + k_reply_write_limit);
        if (!written || !*written) co_return;
        if (is_terminal(*reply) || gone) co_return;
    }
}

}  // namespace

bool token_matches(std::string_view presented, std::string_view expected) {
    if (presented.size() != expected.size()) return false;
    if (presented.empty()) return true;
    // Every byte is compared, so the time taken does not tell where the texts differ.
    return CRYPTO_memcmp(presented.data(), expected.data(), presented.size()) == 0;
}

asio::awaitable<void> handle_connection(tcp::socket socket, ConnectionPermit permit, JobSender jobs,
                                        std::shared_ptr<const Registration> registration) {
    (void)permit;  // held until the task ends
    const auto request_deadline = Clock::now() + k_request_limit;
    auto request = co_await until_deadline(read_frame(socket), request_deadline);
    if (!request || !*request) {
        close_connection(socket);
        co_return;
    }
    Envelope envelope = std::move(**request);

    // Authorisation comes before the action is looked at: a ping with a wrong token is refused.
    if (envelope.version != k_runtime_version ||
        !token_matches(envelope.token, registration->token)) {
        const Reply unauthorized =
            FailedReply{AiError::backend_unavailable(std::string(k_unauthorized))};
        co_await answer(socket, unauthorized);
        co_return;
    }

    if (std::holds_alternative<PingAction>(envelope.action)) {
        const Reply ready = ReadyReply{runtime_version(), registration->engine};
        co_await answer(socket, ready);
        co_return;
    }

    auto* embed = std::get_if<EmbedAction>(&envelope.action);
    auto* generate = std::get_if<GenerateAction>(&envelope.action);
    const Verdict verdict = embed ? check(*embed) : check(*generate);
    if (verdict == Verdict::Unknown) {
        close_connection(socket);
        co_return;
    }
    if (verdict == Verdict::Invalid) {
        const Reply invalid = FailedReply{AiError::parse()};
        co_await answer(socket, invalid);
        co_return;
    }

    auto [reply_sender, replies] = make_queue<Reply>(co_await asio::this_coro::executor);
    JobItem item = embed ? make_job(std::move(*embed), std::move(reply_sender))
                         : make_job(std::move(*generate), std::move(reply_sender));
    if (!jobs.try_send(std::move(item))) {  // full or closed
        const Reply full = FailedReply{busy()};
        co_await answer(socket, full);
        co_return;
    }

    co_await relay(socket, replies);
    close_connection(socket);
    // Dropping the receiving end tells the worker that the client has gone: a waiting job is
    // skipped, a running one abandoned, and later replies are discarded.
    replies.close();
}

}  // namespace orvel::local
