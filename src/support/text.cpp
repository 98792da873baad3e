#include "support/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace orvel::text {

namespace {

// What a lead byte announces: the length of its sequence (0 for a byte that cannot start one) and
// the range of the second byte, which rules out overlong forms, surrogates and code points past
// U+10FFFF.
struct Lead {
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
};

Lead lead_of(unsigned char b) {
    if (b < 0x80) return {1, 0x80, 0xBF};
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b >= 0xE0 && b <= 0xEF) {
        return {3, static_cast<unsigned char>(b == 0xE0 ? 0xA0 : 0x80),
                static_cast<unsigned char>(b == 0xED ? 0x9F : 0xBF)};
    }
    if (b >= 0xF0 && b <= 0xF4) {
        return {4, static_cast<unsigned char>(b == 0xF0 ? 0x90 : 0x80),
                static_cast<unsigned char>(b == 0xF4 ? 0x8F : 0xBF)};
    }
    return {};
}

}  // namespace

std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    const Lead lead = lead_of(p[0]);
    if (lead.length <= 1) return lead.length;
    if (static_cast<std::size_t>(end - p) < lead.length || p[1] < lead.low || p[1] > lead.high) {
        return 0;
    }
    for (std::size_t k = 2; k < lead.length; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
    }
    return lead.length;
}

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    while (p != end) {
        // Texts are nearly always ASCII, which is checked eight bytes at a time.
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        const std::size_t length = utf8_sequence(p, end);
        if (length == 0) return false;
        p += length;
    }
    return true;
}

std::optional<CodePoint> decode_first(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t length = utf8_sequence(p, p + bytes.size());
    if (length == 0) return std::nullopt;
    static constexpr unsigned char k_lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t c = p[0] & k_lead_mask[length];
    for (std::size_t k = 1; k < length; ++k)
        c = (c << 6) | (p[k] & 0x3F);
    return CodePoint{c, length};
}

std::optional<CodePoint> decode_last(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    // The last sequence starts at the last byte that is not a continuation byte.
    std::size_t start = bytes.size() - 1;
    while (start > 0 && bytes.size() - start < 4 &&
           (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80) {
        --start;
    }
    auto c = decode_first(bytes.substr(start));
    if (!c || c->length != bytes.size() - start) return std::nullopt;
    return c;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view k_replacement = "\xEF\xBF\xBD";
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    while (p != end) {
        const std::size_t length = utf8_sequence(p, end);
        if (length != 0) {
            out.append(reinterpret_cast<const char*>(p), length);
            p += length;
            continue;
        }
        // The maximal subpart: the lead byte and every continuation byte that could still have
        // completed a sequence. utf8_sequence refused it, so it is shorter than the lead asks.
        Lead lead = lead_of(*p++);
        out += k_replacement;
        for (std::size_t seen = 1;
             seen < lead.length && p != end && *p >= lead.low && *p <= lead.high; ++seen) {
            ++p;
            lead.low = 0x80;
            lead.high = 0xBF;
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
    while (true) {
        const auto c = decode_first(s);
        if (!c || !is_white_space(c->value)) break;
        s.remove_prefix(c->length);
    }
    while (true) {
        const auto c = decode_last(s);
        if (!c || !is_white_space(c->value)) break;
        s.remove_suffix(c->length);
    }
    return s;
}

std::string_view first_chars(std::string_view s, std::size_t limit) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size() && count < limit; ++count) {
        const auto lead = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length of the whole code point; a stray byte counts as one.
        const std::size_t length = lead < 0x80    ? 1
                                   : lead >= 0xF0 ? 4
                                   : lead >= 0xE0 ? 3
                                   : lead >= 0xC0 ? 2
                                                  : 1;
        i = std::min(s.size(), i + length);
    }
    return s.substr(0, i);
}

}  // namespace orvel::text
