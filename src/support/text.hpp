#pragma once
// UTF-8 and Unicode white space: the one decoder that every reader and cleaner of text uses.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::text {

// The length of the well-formed UTF-8 sequence (shortest form, no surrogates, nothing past
// U+10FFFF) that starts at p[0], or 0 when the bytes from p up to end do not begin with one.
// p < end.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end);

// True when every byte belongs to a well-formed UTF-8 sequence.
bool is_valid_utf8(std::string_view bytes);

// The code point at the start of `bytes` and the length of its sequence, or nullopt when
// `bytes` does not begin with a well-formed sequence.
struct CodePoint {
    char32_t value;
    std::size_t length;
};
std::optional<CodePoint> decode_first(std::string_view bytes);

// The code point that ends `bytes` (a well-formed sequence of at most four bytes), if any.
std::optional<CodePoint> decode_last(std::string_view bytes);

// WHATWG "UTF-8 decode": valid sequences are kept, each maximal invalid subpart becomes U+FFFD.
// A valid text comes back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a code point (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t code_point);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// The text without White_Space characters at either end. Bytes that do not form UTF-8 are not
// white space.
std::string_view trim_white_space(std::string_view s);

// The first `limit` code points of a UTF-8 text; never splits a multi-byte character.
std::string_view first_chars(std::string_view s, std::size_t limit);

}  // namespace orvel::text
