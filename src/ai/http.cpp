// The pure half of module http: the connection policy, the request and response records, error
// making and line splitting. Nothing here does I/O.

#include "ai/http.hpp"

#include <algorithm>
#include <array>

#include "ai/url.hpp"
#include "support/json.hpp"

namespace orvel {

namespace {

// Texts that reach users or the wire, kept in one place.
constexpr std::string_view k_policy_refusal =
    "Remote AI servers require HTTPS. Plain HTTP is only allowed on localhost.";
constexpr std::string_view k_anthropic_host = "api.anthropic.com";

// The UTF-8 forms of the White_Space characters beyond ASCII: U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr std::array<std::string_view, 19> k_unicode_space = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool is_ascii_space(char c) {
    return (c >= 0x09 && c <= 0x0D) || c == ' ';
}

// Removes White_Space characters at both ends.
std::string_view trim_white_space(std::string_view s) {
    for (bool changed = true; changed && !s.empty();) {
        changed = false;
        if (is_ascii_space(s.front())) {
            s.remove_prefix(1);
            changed = true;
            continue;
        }
        for (auto space : k_unicode_space) {
            if (s.starts_with(space)) {
                s.remove_prefix(space.size());
                changed = true;
                break;
            }
        }
    }
    for (bool changed = true; changed && !s.empty();) {
        changed = false;
        if (is_ascii_space(s.back())) {
            s.remove_suffix(1);
            changed = true;
            continue;
        }
        for (auto space : k_unicode_space) {
            if (s.ends_with(space)) {
                s.remove_suffix(space.size());
                changed = true;
                break;
            }
        }
    }
    return s;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

// ---- connection policy ---------------------------------------------------------------------

bool is_localhost_name(std::string_view name) {
    if (name.size() == 9) return iequals_ascii(name, "localhost");
    if (name.size() >= 10) return iequals_ascii(name.substr(name.size() - 10), ".localhost");
    return false;
}

bool is_loopback_ip(const std::optional<boost::asio::ip::address>& address) {
    if (!address) return false;
    if (address->is_v4()) return address->to_v4().to_bytes()[0] == 127;
    const auto bytes = address->to_v6().to_bytes();
    if (address->to_v6().is_loopback()) return true;
    const bool mapped =
        std::all_of(bytes.begin(), bytes.begin() + 10, [](auto b) { return b == 0; }) &&
        bytes[10] == 0xFF && bytes[11] == 0xFF;
    return mapped && bytes[12] == 127;
}

bool is_secure_endpoint(std::string_view raw_url) {
    auto url = parse_url(trim_white_space(raw_url));
    if (!url) return false;
    if (url->has_credentials()) return false;
    if (!url->host) return false;
    if (url->scheme == "https") return true;
    if (url->scheme != "http") return false;

    const std::string serialized = url->host->serialize();
    std::string_view host = serialized;
    while (!host.empty() && (host.front() == '[' || host.front() == ']'))
        host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']'))
        host.remove_suffix(1);
    while (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    if (is_localhost_name(host)) return true;

    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(host, ec);
    return is_loopback_ip(ec ? std::nullopt : std::optional(address));
}

Result<void> require_secure_endpoint(std::string_view url) {
    if (is_secure_endpoint(url)) return {};
    return fail(AiError::backend_unavailable(std::string(k_policy_refusal)));
}

// ---- records -------------------------------------------------------------------------------

HttpRequest HttpRequest::header(std::string_view name, std::string value) && {
    headers.emplace_back(std::string(name), std::move(value));
    return std::move(*this);
}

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
        request.body = json::dump(body);
    } catch (...) {
        request.body.emplace();  // writing a JSON value does not fail; if it does, send nothing
    }
    return request;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    return utf8_replace_invalid(bytes);
}

std::string HttpResponse::text() const {
    return decode_utf8_lossy(body);
}

// ---- errors --------------------------------------------------------------------------------

AiError transport_error(std::string_view url, TransportFailure failure) {
    std::string service;
    if (url.find(k_anthropic_host) != std::string_view::npos) {
        service = "the Anthropic API";
    } else if (url.find(":11434") != std::string_view::npos ||
               url.find("/api/") != std::string_view::npos) {
        service = "Ollama";
    } else {
        service = "the server";
    }

    auto parsed = parse_url(url);
    std::string origin = parsed ? parsed->origin() : std::string("invalid endpoint");

    std::string detail;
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

// ---- lines ---------------------------------------------------------------------------------

std::vector<std::string> LineBuffer::push(std::string_view bytes) {
    std::vector<std::string> lines;
    // What was kept from earlier calls holds no line feed: search only the new bytes.
    std::size_t search_from = m_pending.size();
    m_pending.append(bytes);
    std::size_t line_start = 0;
    for (;;) {
        const std::size_t lf = m_pending.find('\n', search_from);
        if (lf == std::string::npos) break;
        std::size_t line_end = lf;
        if (line_end > line_start && m_pending[line_end - 1] == '\r') --line_end;
        lines.push_back(decode_utf8_lossy(
            std::string_view(m_pending).substr(line_start, line_end - line_start)));
        line_start = lf + 1;
        search_from = line_start;
    }
    m_pending.erase(0, line_start);
    return lines;
}

std::optional<std::string> LineBuffer::finish() {
    if (m_pending.empty()) return std::nullopt;
    std::string rest = std::move(m_pending);
    m_pending.clear();
    if (rest.back() == '\r') rest.pop_back();
    return decode_utf8_lossy(rest);
}

}  // namespace orvel
