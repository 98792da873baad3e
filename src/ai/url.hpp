#pragma once
// URL parsing after the WHATWG URL Standard's basic URL parser, for absolute URLs (no base URL,
// no state override): scheme, user name and password, host (domain through IDNA, IPv4 in all the
// number forms the standard reads, IPv6, opaque hosts of non-special schemes), port, path, query
// and fragment, with the standard's serialisations of the URL, its host and its origin.
//
// Input is UTF-8; invalid sequences are read as U+FFFD, as a browser would see them. Everything
// here is pure and never throws.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

struct UrlHost {
    enum class Kind : std::uint8_t {
        Domain,  // ASCII, lower case (after IDNA)
        Ipv4,
        Ipv6,
        Opaque,  // non-special schemes: percent-encoded text
        Empty,   // the empty host (file URLs, non-special URLs such as "a://")
    };
    Kind kind = Kind::Empty;
    std::string text;  // Domain and Opaque
    std::uint32_t ipv4 = 0;
    std::array<std::uint16_t, 8> ipv6{};

    // Dotted decimal, "[" compressed IPv6 "]", or the text.
    std::string serialize() const;
};

struct Url {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    std::optional<UrlHost> host;
    std::optional<std::uint16_t> port;  // absent when none was given or it is the default
    bool opaque_path = false;           // "mailto:x": path is one opaque text
    std::vector<std::string> path;      // segments, percent-encoded
    std::optional<std::string> query;   // percent-encoded, without "?"
    std::optional<std::string> fragment;

    bool is_special() const;
    bool has_credentials() const { return !username.empty() || !password.empty(); }
    // The port to connect to: the explicit one, else the scheme's default (none for
    // schemes without a default).
    std::optional<std::uint16_t> effective_port() const;

    // The URL serializer (with fragment).
    std::string href() const;
    // The serialized path followed by "?" and the query when there is one: an HTTP request
    // target in origin form.
    std::string path_and_query() const;
    // The ASCII serialization of the URL's origin: "scheme://host[:port]" for http, https,
    // ws, wss and ftp (blob: the origin of its inner http(s) URL), "null" otherwise.
    std::string origin() const;
};

// The basic URL parser without base URL; nullopt on failure. Leading and trailing C0 controls
// and spaces are ignored and ASCII tabs and newlines removed anywhere, as the standard says.
std::optional<Url> parse_url(std::string_view input);

// The host parser: `input` as found between "//" (or "@") and the port. nullopt on failure.
std::optional<UrlHost> parse_host(std::string_view input, bool is_opaque);
// The IPv4 parser (127.1, 0x7f.1, 0177.0.0.1, 2130706433, ...).
std::optional<std::uint32_t> parse_ipv4(std::string_view input);
// The IPv6 parser (text between the brackets).
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);
// Shortest form, lower-case hexadecimal, the first longest run of two or more zero pieces as
// "::"; no brackets.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);
// The standard's domain to ASCII (not strict): IDNA UTS #46 processing, then the forbidden
// domain code point check. nullopt on failure.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// Scheme defaults: http/ws 80, https/wss 443, ftp 21; nullopt otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace orvel
