// The strict JSON reader: exactly one RFC 8259 value, with the faults that nlohmann's own parser
// would let through (byte-order mark, unbounded nesting, merged repeated keys) refused or kept.

#include <string>

#include <gtest/gtest.h>

#include "support/json.hpp"
#include "support/json_tree.hpp"

namespace orvel::json {
namespace {

std::string nested_arrays(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

TEST(StrictReader, AcceptsOneValueWithJsonWhiteSpaceAround) {
    for (const std::string text : {
             "null",
             " \t\r\n{\"a\":[1,-2,3.5,true,false,null,\"x\"]} \t\r\n",
             "\"\\ud83d\\ude00\"",    // escaped surrogate pair
             "\"\xF0\x9F\x98\x80\"",  // the same character as raw UTF-8
             "\"\\u0000\"",           // an escaped NUL is a character like any other
             "18446744073709551615",  // largest unsigned 64-bit integer
             "-9223372036854775808",  // smallest signed 64-bit integer
             "1e2",
         }) {
        EXPECT_TRUE(parse_value(text).has_value()) << text;
    }
}

TEST(StrictReader, RefusesWhatRfc8259Refuses) {
    for (const std::string text : {
             "",
             "   ",
             "\xEF\xBB\xBF{}",  // byte-order mark
             "{} {}",           // a second value
             "{}x",
             "\f{}",                  // form feed is not JSON white space
             "{}\v",                  // nor is vertical tab
             "\xC2\xA0{}",            // nor a no-break space
             "[1,]",                  // trailing comma
             "{\"a\":1,}",            //
             "{'a':1}",               // single quotes
             "// c\n{}",              // comments
             "/* c */{}",             //
             "NaN",                   //
             "Infinity",              //
             "01",                    // leading zero
             "+1",                    //
             ".5",                    //
             "1.",                    //
             "True",                  //
             "\"a\tb\"",              // raw control character in a string
             "\"\x01\"",              //
             "\"\\x41\"",             // unknown escape
             "\"\\ud800\"",           // lone high surrogate
             "\"\\udc00\"",           // lone low surrogate
             "\"\\ud800\\u0041\"",    // high surrogate followed by a non-surrogate
             "\"\xFF\"",              // invalid UTF-8
             "\"\xC0\xAF\"",          // overlong encoding
             "\"\xED\xA0\x80\"",      // a surrogate encoded in UTF-8
             "\"\xF4\x90\x80\x80\"",  // beyond U+10FFFF
             "\"\xE2\x82\"",          // truncated sequence
             "\"abc",                 // unterminated
             "[1",                    //
             "{\"a\"}",               //
             "{1:2}",                 // non-string key
         }) {
        EXPECT_FALSE(parse_value(text).has_value()) << text;
        EXPECT_FALSE(parse_tree(text).has_value()) << text;
    }
    // A NUL byte outside a string, in the middle or at the end of the text.
    EXPECT_FALSE(parse_value(std::string("{}\0", 3)).has_value());
    EXPECT_FALSE(parse_value(std::string("{}\0junk", 7)).has_value());
    EXPECT_FALSE(parse_value(std::string("[1,\0 2]", 7)).has_value());
}

TEST(StrictReader, NestingLimitCountsTheOutermostLevel) {
    EXPECT_TRUE(parse_value(nested_arrays(127)).has_value());
    EXPECT_FALSE(parse_value(nested_arrays(128)).has_value());
    EXPECT_TRUE(parse_value(nested_arrays(3), 3).has_value());
    EXPECT_FALSE(parse_value(nested_arrays(4), 3).has_value());
    EXPECT_TRUE(parse_value("1", 0).has_value());
    EXPECT_FALSE(parse_value("{}", 0).has_value());
    // Objects and arrays count alike.
    std::string mixed;
    for (int i = 0; i < 64; ++i)
        mixed += "{\"k\":[";
    mixed += "0";
    for (int i = 0; i < 64; ++i)
        mixed += "]}";
    EXPECT_FALSE(parse_value(mixed).has_value());  // 128 levels
    EXPECT_TRUE(parse_value(mixed.substr(6, mixed.size() - 8)).has_value());
    // Far beyond the limit: refused without exhausting the stack.
    EXPECT_FALSE(parse_value(nested_arrays(1'000'000)).has_value());
}

TEST(StrictReader, DynamicValueSortsKeysAndKeepsTheLastRepeatedOne) {
    auto v = parse_value(R"({"b":1,"a":{"d":2,"c":3},"b":[4]})");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(dump(*v), R"({"a":{"c":3,"d":2},"b":[4]})");
}

TEST(StrictReader, NumbersKeepTheirKindButNotTheirForm) {
    auto v = parse_value("[100,-100,1e2,-0,0.5,18446744073709551616]");
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE((*v)[0].is_number_unsigned());
    EXPECT_TRUE((*v)[1].is_number_integer() && !(*v)[1].is_number_unsigned());
    EXPECT_TRUE((*v)[2].is_number_float());
    EXPECT_EQ(dump(*v), "[100,-100,100.0,0,0.5,1.8446744073709552e+19]");
}

TEST(StrictReader, ReadsValuesExactly) {
    struct Case {
        std::string text;
        std::string dumped;  // the value written back compactly
    };
    const Case cases[] = {
        {R"("\u00e9\u00E9\/\b\f\n\r\t\"\\")", "\"\xC3\xA9\xC3\xA9/\\b\\f\\n\\r\\t\\\"\\\\\""},
        {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
        {R"("\u0000")", R"("\u0000")"},
        {"\"\x7F\xEF\xBF\xBF\xF4\x8F\xBF\xBF\"", "\"\x7F\xEF\xBF\xBF\xF4\x8F\xBF\xBF\""},
        {"\"a long plain ASCII text that crosses several eight-byte words\"",
         "\"a long plain ASCII text that crosses several eight-byte words\""},
        {"[-9223372036854775808,-9223372036854775809]",
         "[-9223372036854775808,-9.223372036854776e+18]"},
        {"[18446744073709551615,18446744073709551616]",
         "[18446744073709551615,1.8446744073709552e+19]"},
        {"[1.5e3,-0.0,1E-2,2e+1,0.1]", "[1500.0,-0.0,0.01,20.0,0.1]"},
        {"[1e-400,-1e-400]", "[0.0,-0.0]"},  // underflow reads as zero
        {"[true,false,null,{},[]]", "[true,false,null,{},[]]"},
        {" { \"a\" : [ 1 , 2 ] } ", R"({"a":[1,2]})"},
    };
    for (const auto& c : cases) {
        auto v = parse_value(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(dump(*v), c.dumped) << c.text;
    }
    for (const std::string text : {"-",
                                   "-a",
                                   "1e",
                                   "1e+",
                                   "1.e5",
                                   "0x1",
                                   "00",
                                   "-01",
                                   "1e400",
                                   "-1e400",
                                   "tru",
                                   "nul",
                                   "truex",
                                   "nulll",
                                   "[1 2]",
                                   "{\"a\" 1}",
                                   "{\"a\":1 \"b\":2}",
                                   "[,1]",
                                   "{,}",
                                   "\"\\u12\"",
                                   "\"\\uzzzz\"",
                                   "\"\\ud800\\\"",
                                   "\"\\ud800\\udbff\"",
                                   "\"\\",
                                   "\"\x80\"",
                                   "\"\xC2\"",
                                   "\"\xE0\x9F\x80\"",
                                   "\"\xF0\x8F\x80\x80\"",
                                   "\"\xF5\x80\x80\x80\""}) {
        EXPECT_FALSE(parse_value(text).has_value()) << text;
    }
}

TEST(StrictTree, KeepsRepeatedKeysInOrder) {
    auto t = parse_tree(R"({"k":1,"x":"s","k":2})");
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(t->is_object());
    ASSERT_EQ(t->keys.size(), 3u);
    EXPECT_EQ(t->keys[0], "k");
    EXPECT_EQ(t->keys[2], "k");
    EXPECT_EQ(t->items[1].text, "s");
    EXPECT_EQ(t->items[2].unsigned_integer, 2u);
}

TEST(StrictTree, TellsSignedFromUnsignedIntegersAndFloats) {
    auto t = parse_tree("[0,-0,4294967295,-1,1.0,1e0,1E+0]");
    ASSERT_TRUE(t.has_value());
    const Kind expected[] = {Kind::Unsigned, Kind::Integer, Kind::Unsigned, Kind::Integer,
                             Kind::Float,    Kind::Float,   Kind::Float};
    ASSERT_EQ(t->items.size(), std::size(expected));
    for (std::size_t i = 0; i < t->items.size(); ++i) {
        EXPECT_EQ(t->items[i].kind, expected[i]) << i;
    }
}

TEST(StrictTree, FindMembersRefusesRepeatsAndOptionallyUnknownKeys) {
    static constexpr std::string_view names[] = {"a", "b"};
    const Value* found[2];
    struct Case {
        const char* text;
        bool ignore_unknown;
        bool ok;
        bool has_a;
        bool has_b;
    };
    const Case cases[] = {
        {R"({"b":1,"a":2})", false, true, true, true},
        {R"({"a":2})", false, true, true, false},
        {R"({})", false, true, false, false},
        {R"({"a":1,"a":1})", true, false, false, false},
        {R"({"a":1,"c":1})", false, false, false, false},
        {R"({"c":1,"a":1,"c":2})", true, true, true, false},
        {R"({"A":1})", false, false, false, false},
    };
    for (const auto& c : cases) {
        auto t = parse_tree(c.text);
        ASSERT_TRUE(t.has_value()) << c.text;
        EXPECT_EQ(find_members(*t, names, found, c.ignore_unknown), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(found[0] != nullptr, c.has_a) << c.text;
            EXPECT_EQ(found[1] != nullptr, c.has_b) << c.text;
        }
    }
}

}  // namespace
}  // namespace orvel::json
