// The request and response records and the making of transport errors. Nothing here does I/O.

#include "ai/http.hpp"

#include "ai/url.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace orvel {

namespace {

constexpr std::string_view k_anthropic_host = "api.anthropic.com";

}  // namespace

// ---- records -------------------------------------------------------------------------------

HttpRequest HttpRequest::header(std::string_view name, std::string value) && {
    // The rvalue overload moves the request out, so a temporary can chain, as in
    // HttpRequest::post_json(url, body).header(name, value).
    headers.emplace_back(std::string(name), std::move(value));
    return std::move(*this);
}

// The lvalue overload appends in place and returns the same object; a repeated name is kept as a
// separate entry.
HttpRequest& HttpRequest::header(std::string_view name, std::string value) & {
    headers.emplace_back(std::string(name), std::move(value));
    return *this;
}

HttpRequest HttpRequest::post_json(std::string url, const nlohmann::json& body) {
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.emplace_back("content-type", "application/json");
    request.body.emplace();
    try {
        // json::dump may throw; the catch leaves an empty body rather than an absent one, so the
        // request still goes out with a body.
        request.body = json::dump(body);
    } catch (...) {
        request.body.emplace();  // writing a JSON value does not fail; if it does, send nothing
    }
    return request;
}

std::string HttpResponse::text() const {
    return text::decode_utf8_lossy(body);
}

// ---- errors --------------------------------------------------------------------------------

AiError transport_error(std::string_view url, TransportFailure failure) {
    std::string service;
    // The service named in the error is picked by substring match on the whole URL: the provider
    // host first, then port 11434 or an "/api/" path, and otherwise a generic name.
    if (url.find(k_anthropic_host) != std::string_view::npos) {
        service = "the Anthropic API";
    } else if (url.find(":11434") != std::string_view::npos ||
               url.find("/api/") != std::string_view::npos) {
        service = "Ollama";
    } else {
        service = "the server";
    }

    auto parsed = parse_url(url);
    // An unparsable URL still yields an error, with a placeholder in place of the origin.
    std::string origin = parsed ? parsed->origin() : std::string("invalid endpoint");

    std::string detail;
    // Each failure maps to a fixed detail phrase, and the switch covers all three values.
    switch (failure) {
        case TransportFailure::TimedOut:
            detail = "the request timed out";
            break;
        case TransportFailure::ConnectFailed:
            detail = "connection refused or host not found";
            break;
        case TransportFailure::Other:
            detail = "network request failed";
            break;
    }
    return AiError::unreachable(std::move(service), std::move(origin), std::move(detail));
}

}  // namespace orvel
