// The UTF-8 decoder and white-space rules that every text reader and cleaner shares.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/text.hpp"

namespace {

using namespace orvel::text;
using namespace std::string_view_literals;

// One input with the validity is_valid_utf8 must report and the output decode_utf8_lossy must
// give.
struct Utf8Case {
    std::string_view bytes;
    bool valid;
    std::string_view lossy;  // WHATWG decode: each maximal invalid subpart becomes U+FFFD
};

// One replacement character, for inputs that collapse into a single U+FFFD.
constexpr std::string_view k_fffd = "\xEF\xBF\xBD";

TEST(Utf8, ValidityAndLossyDecodingAgree) {
    const Utf8Case cases[] = {
        {""sv, true, ""sv},
        {"plain ascii text!"sv, true, "plain ascii text!"sv},
        {"\0nul\0"sv, true, "\0nul\0"sv},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"sv, true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"sv},
        {"\xF4\x8F\xBF\xBF"sv, true, "\xF4\x8F\xBF\xBF"sv},  // U+10FFFF
        {"\xF4\x90\x80\x80"sv, false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
        {"\xC0\xAF"sv, false, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},                  // overlong
        {"\xE0\x80\xAF"sv, false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},  // overlong
        {"\xED\xA0\x80"sv, false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},  // surrogate
        {"\x80"sv, false, k_fffd},
        {"a\xE2\x82"sv, false, "a\xEF\xBF\xBD"sv},  // truncated: one replacement
        {"\xE2\x82x"sv, false, "\xEF\xBF\xBDx"sv},
        {"\xF0\x9F\x98"sv, false, k_fffd},
        {"\xFF\xFE"sv, false, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},
        {"0123456\xC3\xA9z"sv, true, "0123456\xC3\xA9z"sv},  // past the 8-byte fast path
        {"01234567\xC3"sv, false, "01234567\xEF\xBF\xBD"sv},
    };
    // Each case checks both functions on the same bytes, so a valid input must come back unchanged
    // and an invalid one must show replacements.
    for (const auto& c : cases) {
        // Copying into std::string lets gtest print the bytes escaped in the trace.
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
        EXPECT_EQ(decode_utf8_lossy(c.bytes), c.lossy);
    }
}

// A truncated but well-started sequence is one maximal subpart and gives one replacement, while a
// byte that cannot continue its sequence ends it, so overlong, surrogate and out-of-range forms
// give one replacement per byte.
TEST(Utf8, ReplacementFollowsMaximalSubparts) {
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xFF", r},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xC3", r},      // cut short at the end
        {"\xE2\x82", r},  // one maximal subpart, one U+FFFD
        {"\xE2\x82"
         "a",
         r + "a"},
        {"\xF0\x9F\x98", r},                       // three bytes of a four-byte form
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // U+1F600
        {"\xC0\x80", r + r},                       // overlong: two errors
        {"\xE0\x80\x80", r + r + r},               // E0 needs A0..BF next
        {"\xED\xA0\x80", r + r + r},               // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},       // above U+10FFFF
        {"\xF5", r},
        {"\x80\x80", r + r},  // lone continuation bytes
        {"\xE2\x82\xAC\xE2", "\xE2\x82\xAC" + r},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(decode_utf8_lossy(in), out);
}

// decode_first and decode_last return the code point and its byte length, or an empty optional
// when the input is empty or the code point at that end is cut short or malformed.
TEST(Utf8, DecodesFirstAndLastCodePoints) {
    EXPECT_EQ(decode_first("\xE2\x82\xAC!"sv)->value, U'\u20AC');
    EXPECT_EQ(decode_first("\xE2\x82\xAC!"sv)->length, 3u);
    EXPECT_FALSE(decode_first(""sv));
    EXPECT_FALSE(decode_first("\xE2\x82"sv));
    EXPECT_EQ(decode_last("a\xF0\x9F\x98\x80"sv)->value, U'\U0001F600');
    EXPECT_FALSE(decode_last("a\x80"sv));
    EXPECT_FALSE(decode_last("\xE2\x82"sv));

    std::string out;
    // The four code points take 1, 2, 3 and 4 bytes, one of each UTF-8 length.
    for (char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'})
        append_utf8(out, c);
    EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
    // Only code points with the White_Space property are trimmed, and only at the two ends; inner
    // white space stays, and stray bytes are left as they are.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {""sv, ""sv},
        {" \t\n\v\f\r"sv, ""sv},
        {"\xC2\xA0x\xE3\x80\x80"sv, "x"sv},                    // U+00A0, U+3000
        {"\xC2\x85 a b \xE2\x80\xA8\xE2\x80\xAF"sv, "a b"sv},  // U+0085, U+2028, U+202F
        {"\xE2\x80\x8B"
         "a"sv,
         "\xE2\x80\x8B"
         "a"sv},                         // U+200B is not White_Space
        {"\xA0x\xA0"sv, "\xA0x\xA0"sv},  // stray bytes are not white space
        {"  \xC3\xA9  "sv, "\xC3\xA9"sv},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(in)));
        EXPECT_EQ(trim_white_space(in), out);
    }
    // is_white_space answers for a single code point.
    EXPECT_TRUE(is_white_space(U'\u1680'));
    EXPECT_FALSE(is_white_space(U'\uFEFF'));
}

TEST(WhiteSpace, TrimsExactlyTheWhiteSpaceSet) {
    // Each listed code point must be trimmed when placed on both sides of x.
    const std::vector<std::string> spaces = {
        "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00a0", "\u1680",
        "\u2000", "\u2005", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
    };
    for (const auto& s : spaces)
        EXPECT_EQ(trim_white_space(s + "x" + s), "x") << testing::PrintToString(s);
    // These stay in place: code points outside White_Space, and malformed or cut-short byte
    // sequences.
    const std::vector<std::string> kept = {"\u200b", "\ufeff", "\u180e",  "\u001c",
                                           "\xff",   "\xc2",   "\xe3\x80"};
    for (const auto& s : kept)
        EXPECT_EQ(trim_white_space(s + "x" + s), s + "x" + s) << testing::PrintToString(s);
}

TEST(FirstChars, CountsCodePointsNotBytes) {
    // The count is in code points, so two covers three bytes here.
    EXPECT_EQ(first_chars("h\xC3\xA9llo"sv, 2), "h\xC3\xA9"sv);
    EXPECT_EQ(first_chars("\xF0\x9F\x98\x80\xF0\x9F\x98\x80"sv, 1), "\xF0\x9F\x98\x80"sv);
    // A count past the end returns the whole input, and zero returns an empty view.
    EXPECT_EQ(first_chars("abc"sv, 10), "abc"sv);
    EXPECT_EQ(first_chars("abc"sv, 0), ""sv);
}

}  // namespace
