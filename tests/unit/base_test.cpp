// The strict JSON reader: exactly one RFC 8259 value, with the faults that nlohmann's own parser
// would let through (byte-order mark, unbounded nesting, merged repeated keys) refused or kept;
// its tape, and the sorted compact form written from it.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/json.hpp"
#include "support/json_tree.hpp"

namespace orvel::json {
namespace {

bool accepted(std::string_view text, int max_depth = 127) {
    return parse_tree(text, max_depth).has_value();
}

// The sorted compact form of a text, or nullopt when the reader refuses it.
std::optional<std::string> sorted(std::string_view text) {
    const auto document = parse_tree(text);
    if (!document) return std::nullopt;
    return dump_sorted(document->root());
}

std::vector<Value> elements(Value v) {
    std::vector<Value> out;
    for (const Value item : v.items())
        out.push_back(item);
    return out;
}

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
        EXPECT_TRUE(accepted(text)) << text;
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
        EXPECT_FALSE(accepted(text)) << text;
    }
    // A NUL byte outside a string, in the middle or at the end of the text.
    EXPECT_FALSE(accepted(std::string("{}\0", 3)));
    EXPECT_FALSE(accepted(std::string("{}\0junk", 7)));
    EXPECT_FALSE(accepted(std::string("[1,\0 2]", 7)));
    // A raw NUL byte inside a string is a control character.
    EXPECT_FALSE(accepted(std::string("\"a\0b\"", 5)));
}

TEST(StrictReader, NestingLimitCountsTheOutermostLevel) {
    EXPECT_TRUE(accepted(nested_arrays(127)));
    EXPECT_FALSE(accepted(nested_arrays(128)));
    EXPECT_TRUE(accepted(nested_arrays(3), 3));
    EXPECT_FALSE(accepted(nested_arrays(4), 3));
    EXPECT_TRUE(accepted("1", 0));
    EXPECT_FALSE(accepted("{}", 0));
    // Objects and arrays count alike.
    std::string mixed;
    for (int i = 0; i < 64; ++i)
        mixed += "{\"k\":[";
    mixed += "0";
    for (int i = 0; i < 64; ++i)
        mixed += "]}";
    EXPECT_FALSE(accepted(mixed));  // 128 levels
    EXPECT_TRUE(accepted(mixed.substr(6, mixed.size() - 8)));
    // Far beyond the limit: refused without exhausting the stack.
    EXPECT_FALSE(accepted(nested_arrays(1'000'000)));
}

TEST(StrictReader, SortedFormSortsKeysAndKeepsTheLastRepeatedOne) {
    EXPECT_EQ(sorted(R"({"b":1,"a":{"d":2,"c":3},"b":[4]})"), R"({"a":{"c":3,"d":2},"b":[4]})");
    // Byte order, as nlohmann's objects keep it: upper case before lower, UTF-8 after ASCII, a
    // prefix before its extensions; and the last of several repeats, wherever they stand.
    EXPECT_EQ(sorted("{\"\xC3\xA9\":1,\"b\":2,\"B\":3,\"ba\":4,\"\":5}"),
              "{\"\":5,\"B\":3,\"b\":2,\"ba\":4,\"\xC3\xA9\":1}");
    EXPECT_EQ(sorted(R"({"k":1,"j":0,"k":2,"k":{"x":[{"z":1,"y":2,"z":3}]},"j":9})"),
              R"({"j":9,"k":{"x":[{"y":2,"z":3}]}})");
    EXPECT_EQ(sorted(R"({"a":{},"b":[],"c":[{}],"d":""})"), R"({"a":{},"b":[],"c":[{}],"d":""})");
    EXPECT_EQ(sorted("\"x\""), "\"x\"");
}

TEST(StrictReader, NumbersKeepTheirKindButNotTheirForm) {
    const auto t = parse_tree("[100,-100,1e2,-0,0.5,18446744073709551616]");
    ASSERT_TRUE(t.has_value());
    const auto items = elements(t->root());
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0].kind(), Kind::Unsigned);
    EXPECT_EQ(items[1].kind(), Kind::Integer);
    EXPECT_EQ(items[2].kind(), Kind::Float);
    EXPECT_EQ(dump_sorted(t->root()), "[100,-100,100.0,0,0.5,1.8446744073709552e+19]");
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
        EXPECT_EQ(sorted(c.text), c.dumped) << c.text;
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
        EXPECT_FALSE(accepted(text)) << text;
    }
}

TEST(StrictTree, KeepsRepeatedKeysInOrder) {
    const auto t = parse_tree(R"({"k":1,"x":"s","k":2})");
    ASSERT_TRUE(t.has_value());
    const Value root = t->root();
    ASSERT_TRUE(root.is_object());
    ASSERT_EQ(root.size(), 3u);
    std::vector<Member> members(root.members().begin(), root.members().end());
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].key, "k");
    EXPECT_EQ(members[2].key, "k");
    EXPECT_EQ(members[1].value.text(), "s");
    EXPECT_EQ(members[2].value.unsigned_integer(), 2u);
    // A lookup by name sees the last of the repeats, as the dynamic value would.
    EXPECT_EQ(root.member("k").unsigned_integer(), 2u);
    EXPECT_FALSE(root.member("y").present());
}

TEST(StrictTree, TellsSignedFromUnsignedIntegersAndFloats) {
    const auto t = parse_tree("[0,-0,4294967295,-1,1.0,1e0,1E+0]");
    ASSERT_TRUE(t.has_value());
    const Kind expected[] = {Kind::Unsigned, Kind::Integer, Kind::Unsigned, Kind::Integer,
                             Kind::Float,    Kind::Float,   Kind::Float};
    const auto items = elements(t->root());
    ASSERT_EQ(items.size(), std::size(expected));
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].kind(), expected[i]) << i;
    }
}

TEST(StrictTree, WalksNestedValuesInOrder) {
    const std::string text = R"([{"a":[1,[2,{}],3],"b":"\u0041\n"},[],"plain",{"c":null}])";
    const auto t = parse_tree(text);
    ASSERT_TRUE(t.has_value());
    const Value root = t->root();
    ASSERT_EQ(root.size(), 4u);
    EXPECT_EQ(root.item(1).kind(), Kind::Array);
    EXPECT_EQ(root.item(1).size(), 0u);
    EXPECT_EQ(root.item(2).text(), "plain");
    EXPECT_TRUE(root.item(3).member("c").is_null());
    EXPECT_FALSE(root.item(4).present());
    const Value a = root.item(0).member("a");
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a.item(2).unsigned_integer(), 3u);
    EXPECT_EQ(a.item(1).item(1).size(), 0u);
    EXPECT_EQ(root.item(0).member("b").text(), "A\n");
    // A string without escapes is a view of the text itself.
    EXPECT_EQ(root.item(2).text().data(), text.data() + text.find("plain"));
}

TEST(StrictTree, OneNodePerValue) {
    // 1 MiB of the smallest values: one 16-byte node for each on the tape.
    std::string many = "[";
    while (many.size() < (1u << 20))
        many += "[],0,";
    many += "0]";
    const auto t = parse_tree(many);
    ASSERT_TRUE(t.has_value());
    const std::size_t nodes = t->root().node()->extent.span;
    EXPECT_EQ(nodes, 1 + 2 * ((many.size() - 3) / 5) + 1);
    EXPECT_EQ(t->root().size(), nodes - 1);
}

TEST(StrictTree, FindMembersRefusesRepeatsAndOptionallyUnknownKeys) {
    static constexpr std::string_view names[] = {"a", "b"};
    Value found[2];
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
        const auto t = parse_tree(c.text);
        ASSERT_TRUE(t.has_value()) << c.text;
        EXPECT_EQ(find_members(t->root(), names, found, c.ignore_unknown), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(found[0].present(), c.has_a) << c.text;
            EXPECT_EQ(found[1].present(), c.has_b) << c.text;
        }
    }
}

}  // namespace
}  // namespace orvel::json
