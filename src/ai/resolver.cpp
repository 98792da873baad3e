// Name resolution. Asio's host lookup cannot be cancelled in this version, so the caller waits
// on a signal instead, which the lookup's completion notifies.

#include "ai/resolver.hpp"

#include <cerrno>
#include <memory>
#include <system_error>

#include <boost/asio/steady_timer.hpp>

#include "ai/abandoned.hpp"
#include "ai/policy.hpp"
#include "support/race.hpp"
#include "support/signal.hpp"

namespace orvel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

namespace detail {

namespace {

struct Lookup {
    explicit Lookup(const asio::any_io_executor& ex) : done(ex) {}
    Signal done;                     // notified by the lookup's completion
    std::optional<ErrorCode> error;  // set by the completion, success included
    std::vector<tcp::endpoint> endpoints;
};

}  // namespace

// Abandoning the wait (or the deadline) returns at once and leaves the lookup to finish on Asio's
// resolver thread, holding only its own state.
asio::awaitable<LookupResult> resolve_until(std::string name,
                                            std::optional<Clock::time_point> deadline) {
    std::string_view shortened = name;
    while (!shortened.empty() && shortened.back() == '.')
        shortened.remove_suffix(1);
    if (is_localhost_name(shortened)) {
        co_return LookupResult{LookupEnd::Done,
                               {},
                               {tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                                tcp::endpoint(asio::ip::address_v6::loopback(), 0)}};
    }

    auto ex = co_await asio::this_coro::executor;
    auto lookup = std::make_shared<Lookup>(ex);
    auto resolver = std::make_shared<tcp::resolver>(ex);
    resolver->async_resolve(
        name, "0", tcp::resolver::numeric_service,
        [lookup, resolver](const ErrorCode& ec, const tcp::resolver::results_type& results) {
            lookup->error = ec;
            for (const auto& entry : results)
                lookup->endpoints.push_back(entry.endpoint());
            lookup->done.notify();
        });

    if (ORVEL_HTTP_ABANDONED) co_return LookupResult{LookupEnd::Abandoned, {}, {}};
    const auto finished = [lookup] { return lookup->error.has_value(); };
    if (deadline) {
        asio::steady_timer timer(ex, *deadline);
        co_await wait_any(lookup->done.wait_until(finished), wait_timer(timer));
    } else {
        co_await lookup->done.wait_until(finished);
    }
    if (lookup->error) {
        co_return LookupResult{LookupEnd::Done, *lookup->error, std::move(lookup->endpoints)};
    }
    co_return LookupResult{
        ORVEL_HTTP_ABANDONED ? LookupEnd::Abandoned : LookupEnd::TimedOut, {}, {}};
}

}  // namespace detail

asio::awaitable<Result<std::vector<tcp::endpoint>>> EndpointResolver::resolve(
    std::string name) const {
    const auto abandoned = AiError::from(std::error_code(ECANCELED, std::generic_category()));
    if (ORVEL_HTTP_ABANDONED) co_return fail(abandoned);
    auto result = co_await detail::resolve_until(std::move(name), std::nullopt);
    if (result.end == detail::LookupEnd::Abandoned) co_return fail(abandoned);
    if (result.error) co_return fail(AiError::from(std::error_code(result.error)));
    co_return std::move(result.endpoints);
}

}  // namespace orvel
