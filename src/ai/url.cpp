/*
 * Parses absolute URL strings into Url records and turns them back into text, using the state
 * machine of the URL Standard with no base URL. parse_url first cleans the input with preprocess.
 * It then walks the input one byte at a time through the State values, collecting text in a shared
 * buffer and passing finished pieces to parse_host, percent_encode and the path helpers. A state
 * that decrements p hands the same byte to the next state. parse_host sorts host text into IPv6
 * literals, opaque hosts, IPv4 numbers and domains, the last two after percent-decoding and IDNA
 * conversion through libidn2. The Url and UrlHost members rebuild text forms from the parsed
 * parts, and default ports are already dropped at parse time.
 */
#include "ai/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "ai/ascii.hpp"
#include "support/text.hpp"

namespace orvel {

namespace {

// Sentinel that the at() lambdas return past either end of the input. It is negative, so it never
// equals a byte value, which those lambdas widen through unsigned char to 0–255.
constexpr int k_eof = -1;

bool is_ascii_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(int c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_hex(int c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Precondition: c passes is_ascii_hex. Any other character falls into the last branch and yields a
// meaningless value.
int hex_value(int c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
// Case-insensitive for ASCII only, so "XN--abc" matches the prefix "xn--".
bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

// Always returns at least one part: "" gives {""}, "a..b" gives {"a", "", "b"} and "a." gives
// {"a", ""}. That is why callers use back() without checking for emptiness.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// ---- percent-encode sets ------------------------------------------------------------------

enum class EncodeSet : std::uint8_t { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Every byte below 0x20 or above 0x7E is in every set, so UTF-8 lead and continuation bytes and
// DEL are always escaped. The switch only adds printable ASCII characters, and Userinfo is the
// widest set.
bool in_set(unsigned char b, EncodeSet set) {
    if (b < 0x20 || b > 0x7E) return true;
    auto any = [b](std::string_view chars) {
        return chars.find(static_cast<char>(b)) != chars.npos;
    };
    switch (set) {
        case EncodeSet::C0Control:
            return false;
        case EncodeSet::Fragment:
            return any(" \"<>`");
        case EncodeSet::Query:
            return any(" \"#<>");
        case EncodeSet::SpecialQuery:
            return any(" \"#<>'");
        case EncodeSet::Path:
            return any(" \"#<>?^`{}");
        case EncodeSet::Userinfo:
            return any(" \"#<>?^`{}/:;=@[\\]|");
    }
    // Reached only for a value outside the enumerators; such a value escapes every byte.
    return true;
}

// Input is valid UTF-8, so encoding byte by byte is the UTF-8 percent-encoding of its code
// points.
void percent_encode(std::string& out, unsigned char b, EncodeSet set) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    if (in_set(b, set)) {
        out += '%';
        out += k_hex[b >> 4];
        out += k_hex[b & 0xF];
    } else {
        out += static_cast<char>(b);
    }
}

// Malformed escapes pass through literally: "%zz" and a trailing "%4" stay as they are, while
// "%41" becomes "A". The result may hold any byte, including invalid UTF-8, which parse_host
// repairs afterwards with decode_utf8_lossy.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// ---- host code points ------------------------------------------------------------------------

bool is_forbidden_host_byte(unsigned char b) {
    // Bytes that may never appear in a host; an opaque host containing any of them is rejected
    // outright rather than escaped.
    switch (b) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// Domains also reject every C0 control, '%' and DEL. This check runs after IDNA conversion, so a
// '%' left over from a malformed escape makes the domain invalid.
bool is_forbidden_domain_byte(unsigned char b) {
    return is_forbidden_host_byte(b) || b <= 0x1F || b == '%' || b == 0x7F;
}

// Opaque hosts, used for non-special schemes, are neither percent-decoded nor lowercased. After
// the forbidden-byte check only controls and non-ASCII bytes are escaped, so "Ex%41mple" stays
// "Ex%41mple".
std::optional<UrlHost> parse_opaque_host(std::string_view input) {
    for (unsigned char b : input) {
        if (is_forbidden_host_byte(b)) return std::nullopt;
    }
    UrlHost host;
    host.kind = UrlHost::Kind::Opaque;
    for (unsigned char b : input)
        percent_encode(host.text, b, EncodeSet::C0Control);
    return host;
}

// An IPv4 number (decimal, 0x hexadecimal or 0 octal). Values past 2^32 saturate: callers
// only compare them against limits no greater than 2^32.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    // An empty part is not a number, so "1..2" can never be an IPv4 address.
    if (s.empty()) return std::nullopt;
    int radix = 10;
    // Radix comes from the prefix: "0x1A" is hex 26, "017" octal 15, and a lone "0" decimal zero.
    // A bare "0x" leaves an empty string and parses as zero.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    constexpr std::uint64_t k_cap = std::uint64_t{1} << 40;
    for (char c : s) {
        int digit;
        // Hex letters count only in radix 16; otherwise only digits below the radix are accepted,
        // so "08" fails as octal.
        if (radix == 16 && is_ascii_hex(c)) {
            digit = hex_value(c);
        } else if (is_ascii_digit(c) && c - '0' < radix) {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        // Clamping at 2^40 keeps value * 16 far from 64-bit overflow on long inputs. Every
        // caller's limit is at most 2^32, so a clamped value still fails that caller's check.
        value = std::min(
            value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit), k_cap);
    }
    return value;
}

// Decides whether a domain must be treated as IPv4: the last label, ignoring one trailing dot, is
// either all decimal digits or a valid IPv4 number. For "example.com." the label "com" fails both
// tests. For "foo.0x10" it passes, parse_ipv4 then rejects "foo", and the whole host fails instead
// of becoming a domain.
bool ends_in_a_number(std::string_view input) {
    auto parts = split(input, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // The all-digits test runs first so that "09", which parse_ipv4_number rejects as bad octal,
    // still counts as numeric. parse_host then fails rather than accepting "09" as a domain.
    if (!last.empty() && std::ranges::all_of(last, [](char c) { return is_ascii_digit(c); })) {
        return true;
    }
    return parse_ipv4_number(last).has_value();
}

// UTS #46 ToASCII of one label that is not plain ASCII (or is an A-label to be checked).
std::optional<std::string> idna_label_to_ascii(std::string_view label) {
    // libidn2 reads a NUL-terminated copy, so an embedded NUL would silently cut the label short;
    // such labels are refused instead.
    if (label.find('\0') != std::string_view::npos) return std::nullopt;
    std::string input(label);
    char* output = nullptr;
    int rc = idn2_to_ascii_8z(input.c_str(), &output, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    // Ownership is taken before rc is checked, so idn2_free releases any output buffer on both the
    // success and failure paths.
    std::unique_ptr<char, decltype(&idn2_free)> owned(output, &idn2_free);
    if (rc != IDN2_OK || output == nullptr) return std::nullopt;
    return std::string(output);
}

// Replaces the full stops that UTS #46 maps to "." (U+3002, U+FF0E, U+FF61) so that labels can
// be cut before mapping.
std::string normalise_full_stops(std::string_view domain) {
    std::string out;
    out.reserve(domain.size());
    for (std::size_t i = 0; i < domain.size(); ++i) {
        std::string_view rest = domain.substr(i);
        if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") ||
            rest.starts_with("\xEF\xBD\xA1")) {
            out += '.';
            i += 2;
        } else {
            out += domain[i];
        }
    }
    return out;
}

}  // namespace

// ---- hosts -------------------------------------------------------------------------------------

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    auto parts = split(input, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    // Every part except the last must fit in one byte; the last part fills all the bytes that
    // remain.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

// Fills eight 16-bit pieces. compress records the piece index at which "::" appeared; pieces read
// after it are written in order and moved to the end once the text is consumed.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    int piece_index = 0;
    std::optional<int> compress;
    std::size_t p = 0;
    const std::size_t n = input.size();
    auto at = [&](std::size_t i) -> int {
        return i < n ? static_cast<unsigned char>(input[i]) : k_eof;
    };

    // A leading colon is valid only as part of "::", so ":1" fails.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(p) != k_eof) {
        // Text left after eight pieces fails.
        if (piece_index == 8) return std::nullopt;
        // The colon that follows a piece is consumed with that piece, so a colon seen here is the
        // second half of "::". A second "::" fails.
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // At most four hex digits are read. A fifth digit is left for the checks below, which
        // reject it as an unexpected character, so "12345" fails.
        while (length < 4 && is_ascii_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            if (piece_index > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != k_eof) {
                std::optional<unsigned> ipv4_piece;
                // Dots are accepted only between numbers, and at most three of them.
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (!is_ascii_digit(at(p))) return std::nullopt;
                while (is_ascii_digit(at(p))) {
                    auto number = static_cast<unsigned>(at(p) - '0');
                    // A number with a leading zero such as "01" fails, and every number must stay
                    // at most 255.
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[piece_index] =
                    static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            // The IPv4 tail needs exactly four numbers and always ends the address.
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single trailing colon as in "1:" fails; "1::" instead reaches the compress branch
            // on its second colon.
            if (at(p) == k_eof) return std::nullopt;
        } else if (at(p) != k_eof) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    // Moves the pieces read after "::" to the end of the array, last one first. For "::1" compress
    // is 1 and piece_index is 2, so swaps is 1 and address[1] trades places with address[7],
    // leaving seven zeros and then 1. Without "::", exactly eight pieces are required.
    if (compress) {
        int swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

// Writes lowercase hex without leading zeros and turns the first longest run of two or more zero
// pieces into "::". For {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1} the run starts at piece 2 with length 5,
// giving "2001:db8::1". A lone zero piece stays "0".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of zero pieces, if it is longer than one piece.
    int compress = -1;
    int best = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        // Strictly greater, so a later run of the same length never replaces the first one.
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    std::string out;
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        // At piece 0 the run writes "::"; elsewhere the previous piece has already written its
        // ':', so one more colon is enough. ignore0 then skips the rest of the run.
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        static constexpr char k_hex[] = "0123456789abcdef";
        char digits[4];
        int count = 0;
        unsigned v = address[i];
        // do-while so that a zero piece still prints one digit.
        do {
            digits[count++] = k_hex[v & 0xF];
            v >>= 4;
        } while (v != 0);
        while (count > 0)
            out += digits[--count];
        if (i != 7) out += ':';
    }
    return out;
}

// ASCII domains with no "xn--" label are only lowercased, so "Example.COM" becomes "example.com".
// Other domains get their full stops normalised, and each label is either lowercased or converted
// alone by libidn2. A single failed label fails the whole domain.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    std::string result;
    const bool ascii = std::ranges::all_of(domain, [](char c) { return (c & 0x80) == 0; });
    const auto labels = split(domain, '.');
    const bool has_a_label =
        std::ranges::any_of(labels, [](std::string_view l) { return istarts_with(l, "xn--"); });
    if (ascii && !has_a_label) {
        // UTS #46 leaves such a domain as it is, apart from ASCII case.
        result = ascii_lower(domain);
    } else {
        // Label by label, so that plain ASCII labels keep the relaxed hyphen rules of the URL
        // Standard (no CheckHyphens) even where the library would apply them.
        const std::string normalised = normalise_full_stops(domain);
        bool first = true;
        for (auto label : split(normalised, '.')) {
            if (!first) result += '.';
            first = false;
            const bool plain = std::ranges::all_of(label, [](char c) { return (c & 0x80) == 0; }) &&
                               !istarts_with(label, "xn--");
            if (plain) {
                result += ascii_lower(label);
                continue;
            }
            auto converted = idna_label_to_ascii(label);
            if (!converted) return std::nullopt;
            result += *converted;
        }
    }
    // An empty result fails, but empty labels inside the result, as in "a..b", are kept.
    if (result.empty()) return std::nullopt;
    for (unsigned char b : result) {
        if (is_forbidden_domain_byte(b)) return std::nullopt;
    }
    return result;
}

std::optional<UrlHost> parse_host(std::string_view input, bool is_opaque) {
    if (input.starts_with('[')) {
        // Both brackets are required. "[]" passes this check, but parse_ipv6 then receives empty
        // text and fails because it holds fewer than eight pieces.
        if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        UrlHost host;
        host.kind = UrlHost::Kind::Ipv6;
        host.ipv6 = *address;
        return host;
    }
    if (is_opaque) return parse_opaque_host(input);
    if (input.empty()) return std::nullopt;
    const std::string domain = text::decode_utf8_lossy(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    UrlHost host;
    if (ends_in_a_number(*ascii)) {
        auto ipv4 = parse_ipv4(*ascii);
        if (!ipv4) return std::nullopt;
        host.kind = UrlHost::Kind::Ipv4;
        host.ipv4 = *ipv4;
        return host;
    }
    host.kind = UrlHost::Kind::Domain;
    host.text = std::move(*ascii);
    return host;
}

// IPv4 prints as four decimal bytes, most significant first. Domain and opaque text is stored in
// its final form at parse time, and the empty host prints as nothing.
std::string UrlHost::serialize() const {
    switch (kind) {
        case Kind::Ipv4:
            return std::to_string(ipv4 >> 24) + '.' + std::to_string((ipv4 >> 16) & 0xFF) + '.' +
                   std::to_string((ipv4 >> 8) & 0xFF) + '.' + std::to_string(ipv4 & 0xFF);
        case Kind::Ipv6:
            return '[' + serialize_ipv6(ipv6) + ']';
        case Kind::Domain:
        case Kind::Opaque:
            return text;
        case Kind::Empty:
            return {};
    }
    return {};
}

// ---- URLs --------------------------------------------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    // Only these five schemes have a default port; "file" is special but gets nullopt here.
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

namespace {

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
bool is_single_dot(std::string_view s) {
    return s == "." || iequals_ascii(s, "%2e");
}
bool is_double_dot(std::string_view s) {
    return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") ||
           iequals_ascii(s, "%2e%2e");
}

void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 &&
        is_normalized_windows_drive_letter(url.path[0])) {
        return;
    }
    if (!url.path.empty()) url.path.pop_back();
}

// Each state handles the byte at p for one loop turn and may decrement p so that the next state
// sees the same byte again.
enum class State : std::uint8_t {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere; invalid
// UTF-8 becomes U+FFFD.
std::string preprocess(std::string_view raw) {
    // Every byte at or below 0x20 is trimmed from both ends, which covers all C0 controls and the
    // space.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20)
        raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20)
        raw.remove_suffix(1);
    std::string cleaned;
    cleaned.reserve(raw.size());
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    }
    return text::decode_utf8_lossy(cleaned);
}

}  // namespace

bool Url::is_special() const {
    return is_special_scheme(scheme);
}

std::optional<std::uint16_t> Url::effective_port() const {
    if (port) return port;
    return default_port(scheme);
}

// Returns nullopt at the first failure. p runs up to n inclusive, and at(n) is k_eof, the point
// where states flush their buffers. Several states step back with --p, so the end position may be
// visited more than once before the loop stops.
std::optional<Url> parse_url(std::string_view raw) {
    const std::string input = preprocess(raw);
    const auto n = static_cast<std::ptrdiff_t>(input.size());
    Url url;
    State state = State::SchemeStart;
    std::string buffer;
    // These flags persist across the bytes of the authority and the host. A second '@', a ':'
    // already seen in the userinfo, and an open '[' all change how later bytes are read.
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;

    auto at = [&](std::ptrdiff_t i) -> int {
        return i >= 0 && i < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)])
                               : k_eof;
    };
    auto remaining_starts_with = [&](std::ptrdiff_t p, char ch) { return at(p + 1) == ch; };

    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = at(p);
        switch (state) {
            case State::SchemeStart:
                if (is_ascii_alpha(c)) {
                    buffer += ascii_lower(static_cast<char>(c));
                    state = State::Scheme;
                } else {
                    return std::nullopt;  // no scheme, and there is no base URL
                }
                break;

            case State::Scheme:
                if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += ascii_lower(static_cast<char>(c));
                } else if (c == ':') {
                    // The scheme was lowercased while it was collected, so "HTTP:" compares equal
                    // to "http" from here on.
                    url.scheme = std::move(buffer);
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (url.is_special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts_with(p, '/')) {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        url.opaque_path = true;
                        url.path.emplace_back();
                        state = State::OpaquePath;
                    }
                } else {
                    return std::nullopt;
                }
                break;

            case State::SpecialAuthoritySlashes:
                // "//" after a special scheme is skipped as a pair. Otherwise p steps back so that
                // IgnoreSlashes sees the same byte, which lets "http:example.com" and
                // "http:\\\\example.com" both reach Authority.
                if (c == '/' && remaining_starts_with(p, '/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    --p;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (unsigned char b : buffer) {
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode(password_token_seen ? url.password : url.username, b,
                                       EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == k_eof || c == '/' || c == '?' || c == '#' ||
                           (url.is_special() && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return std::nullopt;
                    // Rewinds p to just before the collected host text, so that the loop's ++p
                    // lands on its first byte and Host reads that text again. The end byte itself
                    // is then seen again by Host.
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Host:
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, !url.is_special());
                    if (!host) return std::nullopt;
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (c == k_eof || c == '/' || c == '?' || c == '#' ||
                           (url.is_special() && c == '\\')) {
                    --p;
                    if (url.is_special() && buffer.empty()) return std::nullopt;
                    if (buffer.empty()) {
                        url.host = UrlHost{};  // the empty host
                    } else {
                        auto host = parse_host(buffer, !url.is_special());
                        if (!host) return std::nullopt;
                        url.host = std::move(*host);
                    }
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Port:
                if (is_ascii_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (c == k_eof || c == '/' || c == '?' || c == '#' ||
                           (url.is_special() && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            if (port > 65535) return std::nullopt;
                        }
                        if (default_port(url.scheme) == port) {
                            url.port.reset();
                        } else {
                            url.port = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    // Any other byte, such as a letter, fails.
                    return std::nullopt;
                }
                break;

            case State::File:
                // A file URL always gets the empty host first; FileHost replaces it only when
                // non-empty host text follows "//".
                url.scheme = "file";
                url.host = UrlHost{};
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost:
                if (c == k_eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_windows_drive_letter(buffer)) {
                        // The drive letter stays in the buffer and becomes the first segment.
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url.host = UrlHost{};
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, false);
                        if (!host) return std::nullopt;
                        if (host->kind == UrlHost::Kind::Domain && host->text == "localhost") {
                            host = UrlHost{};
                        }
                        url.host = std::move(*host);
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::PathStart:
                // Special URLs always continue in Path and consume one leading '/' or '\\' if
                // present. Other URLs handle '?' and '#' here, and at the end of input they keep
                // an empty path.
                if (url.is_special()) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::Fragment;
                } else if (c != k_eof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;

            case State::Path:
                if (c == k_eof || c == '/' || (url.is_special() && c == '\\') || c == '?' ||
                    c == '#') {
                    const bool slash = c == '/' || (url.is_special() && c == '\\');
                    if (is_double_dot(buffer)) {
                        shorten_path(url);
                        if (!slash) url.path.emplace_back();
                    } else if (is_single_dot(buffer) && !slash) {
                        url.path.emplace_back();
                    } else if (!is_single_dot(buffer)) {
                        if (url.scheme == "file" && url.path.empty() &&
                            is_windows_drive_letter(buffer)) {
                            buffer[1] = ':';
                        }
                        url.path.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment.emplace();
                        state = State::Fragment;
                    }
                } else {
                    // Bytes are escaped as they arrive, so the dot checks compare escaped text.
                    // '%' is not in the Path set, which lets an input "%2e" reach them unchanged
                    // and count as a dot.
                    percent_encode(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
                }
                break;

            case State::OpaquePath:
                if (c == '?') {
                    url.query.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::Fragment;
                } else if (c != k_eof) {
                    // An opaque path is the single segment path[0], created in the Scheme state.
                    // Only controls and non-ASCII bytes are escaped here, so the space in
                    // "mailto:a b" is kept.
                    percent_encode(url.path[0], static_cast<unsigned char>(c),
                                   EncodeSet::C0Control);
                }
                break;

            case State::Query:
                // The query is escaped only once it ends; special schemes also escape the
                // apostrophe.
                if (c == '#' || c == k_eof) {
                    const EncodeSet set =
                        url.is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
                    for (unsigned char b : buffer)
                        percent_encode(*url.query, b, set);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment.emplace();
                        state = State::Fragment;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Fragment:
                // The fragment runs to the end of the input, so a later '#' is kept as it is.
                if (c != k_eof) {
                    percent_encode(*url.fragment, static_cast<unsigned char>(c),
                                   EncodeSet::Fragment);
                }
                break;
        }
        // The loop ends only after the end position has been handled by a state that did not step
        // back.
        if (p >= n) break;
    }
    return url;
}

std::string Url::path_and_query() const {
    std::string out;
    if (opaque_path) {
        out = path.empty() ? std::string() : path[0];
    } else {
        for (const auto& segment : path) {
            out += '/';
            out += segment;
        }
    }
    if (query) {
        out += '?';
        out += *query;
    }
    return out;
}

std::string Url::href() const {
    std::string out = scheme + ':';
    if (host) {
        out += "//";
        if (has_credentials()) {
            out += username;
            if (!password.empty()) out += ':' + password;
            out += '@';
        }
        out += host->serialize();
        if (port) out += ':' + std::to_string(*port);
    }
    // Without a host, a path that starts with an empty segment would print as "//…" and be read
    // back as an authority. "/." prevents this: path ["", "p"] under scheme "x" prints as
    // "x:/.//p".
    if (!host && !opaque_path && path.size() > 1 && path[0].empty()) out += "/.";
    if (opaque_path) {
        if (!path.empty()) out += path[0];
    } else {
        for (const auto& segment : path)
            out += '/' + segment;
    }
    if (query) out += '?' + *query;
    if (fragment) out += '#' + *fragment;
    return out;
}

std::string Url::origin() const {
    if (scheme == "blob") {
        std::string inner;
        if (opaque_path) {
            if (!path.empty()) inner = path[0];
        } else {
            for (const auto& segment : path)
                inner += '/' + segment;
        }
        auto path_url = parse_url(inner);
        if (path_url && (path_url->scheme == "http" || path_url->scheme == "https")) {
            return path_url->origin();
        }
        return "null";
    }
    if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
        scheme == "ftp") {
        std::string out = scheme + "://" + (host ? host->serialize() : std::string());
        if (port) out += ':' + std::to_string(*port);
        return out;
    }
    return "null";
}

}  // namespace orvel
