// The connection policy. Pure: the URL is parsed, never resolved or connected to.

#include "ai/policy.hpp"

#include <algorithm>

#include "ai/ascii.hpp"
#include "ai/url.hpp"
#include "support/text.hpp"

namespace orvel {

namespace {

// The refusal reaches users as it is.
constexpr std::string_view k_policy_refusal =
    "Remote AI servers require HTTPS. Plain HTTP is only allowed on localhost.";

}  // namespace

// Checks length first: exactly nine bytes must equal "localhost", and ten or more must end in
// ".localhost". So "a.localhost" passes, while "xlocalhost" fails because its last ten bytes lack
// the dot.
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
    // An IPv4-mapped IPv6 address is ten zero bytes and then 0xFF 0xFF, with the IPv4 address in
    // its last four bytes. Byte 12 is therefore that address's first octet.
    const bool mapped =
        std::all_of(bytes.begin(), bytes.begin() + 10, [](auto b) { return b == 0; }) &&
        bytes[10] == 0xFF && bytes[11] == 0xFF;
    return mapped && bytes[12] == 127;
}

bool is_secure_endpoint(std::string_view raw_url) {
    auto url = parse_url(text::trim_white_space(raw_url));
    if (!url) return false;
    // Credentials are checked before the scheme, so even an https URL carrying them is refused.
    if (url->has_credentials()) return false;
    if (!url->host) return false;
    if (url->scheme == "https") return true;
    if (url->scheme != "http") return false;

    // The host of an IPv6 literal is serialized in brackets, which make_address does not accept,
    // so they are trimmed. Trailing dots go too, so "localhost." also passes.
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
    // A host that is not an IP literal sets ec and is passed on as nullopt, which is_loopback_ip
    // refuses.
    return is_loopback_ip(ec ? std::nullopt : std::optional(address));
}

Result<void> require_secure_endpoint(std::string_view url) {
    if (is_secure_endpoint(url)) return {};
    return fail(AiError::backend_unavailable(std::string(k_policy_refusal)));
}

}  // namespace orvel
