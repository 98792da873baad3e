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
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "local/catalog.hpp"
#include "local/connection.hpp"
#include "local/embeddings.hpp"
#include "local/frame.hpp"
#include "local/limits.hpp"
#include "local/version.hpp"
#include "local/worker.hpp"
#include "support/race.hpp"

namespace orvel::local {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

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

// The socket as the frame codec's stream, with a deadline on its waits (a stream expiry). The
// socket is in non-blocking mode, so each read or write is first tried at once and waits on the
// event loop only when the kernel has nothing to give or no room to take. A ping thus costs no
// turn of the loop after its accept, and does not queue at every step behind the worker's work
// (such as hashing a model file between reads). Only a wait is raced against the deadline, so an
// operation that completes at once costs nothing more; a wait that the deadline ends fails with
// timed_out, and the caller then ends the connection.
class EagerStream {
  public:
    using Outcome = std::tuple<boost::system::error_code, std::size_t>;

    explicit EagerStream(tcp::socket& socket) : m_socket(socket) {}

    // Waits that have not ended by `at` fail, until the next call.
    void expires_at(Clock::time_point at) { m_expiry = at; }

    template <class Buffer, class Token>
    asio::awaitable<Outcome> async_read_some(Buffer buffer, Token) {
        boost::system::error_code ec;
        const std::size_t n = m_socket.read_some(buffer, ec);
        if (ec != asio::error::would_block) co_return Outcome{ec, n};
        auto wait = m_socket.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
        co_return co_await within_expiry(std::move(wait));
    }
    template <class Buffer, class Token>
    asio::awaitable<Outcome> async_write_some(Buffer buffer, Token) {
        boost::system::error_code ec;
        const std::size_t n = m_socket.write_some(buffer, ec);
        if (ec != asio::error::would_block) co_return Outcome{ec, n};
        auto wait = m_socket.async_write_some(buffer, asio::as_tuple(asio::use_awaitable));
        co_return co_await within_expiry(std::move(wait));
    }

  private:
    asio::awaitable<Outcome> within_expiry(asio::awaitable<Outcome> wait) {
        const Outcome expired{asio::error::timed_out, 0};
        if (m_expiry == Clock::time_point::max()) co_return co_await std::move(wait);
        if (Clock::now() >= m_expiry) co_return expired;
        auto first = co_await race(std::move(wait), sleep_until(m_expiry));
        if (first.index() == 0) co_return std::get<0>(std::move(first));
        co_return expired;
    }

    tcp::socket& m_socket;
    Clock::time_point m_expiry = Clock::time_point::max();
};

// One of the task's own replies, written without a time limit; the connection ends after it
// whatever the outcome. The reply is borrowed: callers pass a named object, because GCC 12
// mishandles class temporaries created inside a co_await expression (it releases a copy whose
// strings still point into the caller's frame).
asio::awaitable<void> answer(tcp::socket& socket, const Reply& reply) {
    EagerStream stream(socket);
    (void)co_await write_frame(stream, reply);
    close_connection(socket);
}

// Whether the client has sent anything, closed its side or failed, looked at without waiting
// and without taking the byte.
bool client_gone_now(tcp::socket& socket) {
    std::array<char, 1> byte{};
    boost::system::error_code ec;
    socket.receive(asio::buffer(byte), tcp::socket::message_peek, ec);
    return ec != asio::error::would_block;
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
    EagerStream stream(socket);
    // Replies written one after the other without waiting; after a run of them the task lets
    // the other tasks of the loop have their turn.
    constexpr int k_eager_run = 16;
    int eager = 0;
    for (;;) {
        // What is ready now is taken without waiting; the race runs only when nothing is.
        bool gone = client_gone_now(socket);
        bool reply_ready = replies.size() > 0 || replies.is_closed();
        if (reply_ready && ++eager == k_eager_run) {
            eager = 0;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            continue;
        }
        if (!gone && !reply_ready) {
            eager = 0;
            std::optional<boost::system::error_code> client_event;
            co_await race(watch_client(socket, client_event), replies.wait_nonempty());
            gone = client_event.has_value();
            reply_ready = replies.size() > 0 || replies.is_closed();
        }
        // Both ready: either may be taken.
        if (gone && (!reply_ready || pick_random(2) == 0)) co_return;
        auto reply = replies.try_receive();
        if (!reply) co_return;  // the worker dropped the job without a terminal reply
        stream.expires_at(Clock::now() + k_limits.reply_write);
        auto written = co_await write_frame(stream, *reply);
        if (!written) co_return;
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
    EagerStream stream(socket);
    stream.expires_at(Clock::now() + k_limits.request_read);
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) {
        close_connection(socket);
        co_return;
    }
    auto request = co_await read_frame(stream);
    if (!request) {
        close_connection(socket);
        co_return;
    }
    Envelope envelope = std::move(*request);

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
