// The checks on embed inputs and the reading of the engine's embeddings reply.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local/embeddings.hpp"

namespace orvel::local {
namespace {

// valid_inputs accepts 1 to 16 texts, each at most 2,000 bytes and not blank. Zero texts or 17
// texts are refused.
TEST(ValidInputs, CountsAndLengths) {
    EXPECT_FALSE(valid_inputs({}));
    EXPECT_TRUE(valid_inputs({"a"}));
    EXPECT_TRUE(valid_inputs(std::vector<std::string>(16, "a")));
    EXPECT_FALSE(valid_inputs(std::vector<std::string>(17, "a")));

    // One visible character and 1,999 spaces make exactly 2,000 bytes. One more space makes 2,001
    // and is refused, so trailing white space counts toward the size.
    const std::string max = "x" + std::string(1'999, ' ');
    EXPECT_TRUE(valid_inputs({max}));
    EXPECT_FALSE(valid_inputs({max + " "}));
    EXPECT_FALSE(valid_inputs({std::string(2'001, 'x')}));
    // 2,000 bytes of two-byte characters are 1,000 characters: the limit is in bytes.
    std::string wide;
    for (int i = 0; i < 1'000; ++i)
        wide += "\xC3\xA9";
    // 2,000 bytes pass and 2,001 fail, even though the text is only 1,000 characters long.
    EXPECT_TRUE(valid_inputs({wide}));
    EXPECT_FALSE(valid_inputs({wide + "x"}));
    // The first failing text decides, wherever it stands.
    EXPECT_FALSE(valid_inputs({"a", "b", " "}));
    EXPECT_FALSE(valid_inputs({"a", std::string(2'001, 'x'), "c"}));
}

TEST(ValidInputs, BlankMeansOnlyWhiteSpace) {
    const std::string blank[] = {
        "",
        "   ",
        "\t\n\v\f\r",
        "\xE3\x80\x80",                  // U+3000 ideographic space
        "\xC2\x85\xC2\xA0\xE1\x9A\x80",  // U+0085, U+00A0, U+1680
        "\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F",
    };
    // Blankness is judged by Unicode White_Space, including multi-byte spaces, so a text made only
    // of them is refused.
    for (const auto& text : blank)
        EXPECT_FALSE(valid_inputs({text})) << text;
    // One character outside White_Space is enough, even an invisible one such as a zero-width
    // space or a soft hyphen.
    const std::string visible[] = {
        " a ",
        "\t\n.\n",
        "\xE3\x80\x80x\xE3\x80\x80",
        "\xE2\x80\x8B",  // U+200B zero width space is not White_Space
        "\xE2\x80\x8C",  // nor is U+200C
        "\xC2\xAD",      // nor the soft hyphen
        "\xF0\x9F\x98\x80",
    };
    for (const auto& text : visible)
        EXPECT_TRUE(valid_inputs({text})) << text;
}

// A row of `dim` values: `head` first, the rest zeros.
std::string row_json(std::size_t index, const std::vector<std::string>& head, std::size_t dim) {
    // The head strings go into the row verbatim, so tests can plant non-numbers such as null, a
    // quoted string or [1]. A dim of 0 gives an empty embedding array.
    std::string s =
        R"({"index":)" + std::to_string(index) + R"(,"object":"embedding","embedding":[)";
    for (std::size_t i = 0; i < dim; ++i) {
        if (i != 0) s += ',';
        s += i < head.size() ? head[i] : "0";
    }
    return s + "]}";
}

std::string reply(const std::vector<std::string>& rows) {
    // The model, object and usage members around data are extras that the parser has to tolerate.
    std::string s = R"({"model":"m","object":"list","data":[)";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i != 0) s += ',';
        s += rows[i];
    }
    return s + R"(],"usage":{"prompt_tokens":4,"total_tokens":4}})";
}

// The row [3,4,0,...] has a norm of 5, so the values become 0.6 and 0.8, compared exactly with the
// float of the double quotient, and the rest stay zero.
TEST(ParseResponse, NormalisesToUnitLength) {
    auto r = parse_response(reply({row_json(0, {"3", "4"}, 1024)}), 1, 1024);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u);
    ASSERT_EQ((*r)[0].size(), 1024u);
    EXPECT_EQ((*r)[0][0], static_cast<float>(3.0 / 5.0));
    EXPECT_EQ((*r)[0][1], static_cast<float>(4.0 / 5.0));
    for (std::size_t i = 2; i < 1024; ++i)
        EXPECT_EQ((*r)[0][i], 0.0F);

    // [0,-0,3,0] has a norm of 3. -0 divided by 3 stays -0, so its sign survives normalisation.
    auto single = parse_response(reply({row_json(0, {"0", "-0", "3"}, 4)}), 1, 4);
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ((*single)[0], (std::vector<float>{0.0F, -0.0F, 1.0F, 0.0F}));
}

// The expected values are rebuilt the way the test name demands: each input is rounded to float,
// squared and summed in double in row order, square-rooted, and each value is divided in double
// then rounded to float.
TEST(ParseResponse, SumsSquaresInSixtyFourBitsInIndexOrder) {
    // Values whose squares need more than 32 bits of precision.
    const std::vector<std::string> head = {"0.1", "-0.2", "0.30000001", "1e-20", "7.5"};
    auto r = parse_response(reply({row_json(0, head, 5)}), 1, 5);
    ASSERT_TRUE(r.has_value());
    double sum = 0.0;
    std::vector<float> in;
    for (const auto& h : head)
        in.push_back(static_cast<float>(std::stod(h)));
    for (float x : in) {
        // volatile forces each square to be stored as a double, so extended precision or a fused
        // multiply-add cannot shift the sum.
        const volatile double sq = static_cast<double>(x) * static_cast<double>(x);
        sum += sq;
    }
    const double norm = std::sqrt(sum);
    for (std::size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ((*r)[0][i], static_cast<float>(static_cast<double>(in[i]) / norm)) << i;
    }
}

TEST(ParseResponse, PutsRowsInIndexOrder) {
    // The rows arrive as index 1, then index 0. Row 1 [2,0] normalises to [1,0], and row 0 [0,5]
    // to [0,1].
    auto r = parse_response(reply({row_json(1, {"2"}, 2), row_json(0, {"0", "5"}, 2)}), 2, 2);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)[0], (std::vector<float>{0.0F, 1.0F}));
    EXPECT_EQ((*r)[1], (std::vector<float>{1.0F, 0.0F}));
}

TEST(ParseResponse, AcceptsArrayFormsAndExtraMembers) {
    // The whole reply may be an array holding data, and a row may be [index, embedding]. Object
    // rows may carry extra keys in any order.
    auto r = parse_response(R"([[[1,[1,0]],{"x":[],"embedding":[0,2],"index":0}]])", 2, 2);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)[0], (std::vector<float>{0.0F, 1.0F}));
    EXPECT_EQ((*r)[1], (std::vector<float>{1.0F, 0.0F}));
    // Zero rows with an empty data array are accepted for a nonzero dimension, even with a data_x
    // key beside data, and the result is empty.
    EXPECT_TRUE(parse_response(R"( {"data":[],"data_x":1} )", 0, 3).has_value());
    EXPECT_TRUE(parse_response(R"({"data":[]})", 0, 3)->empty());
}

TEST(ParseResponse, RefusesWhatCannotBeRightlyRead) {
    struct Case {
        const char* what;
        std::string body;
        std::size_t count;
        std::size_t dimension;
    };
    // Rows must cover each index from 0 to count minus 1 exactly once, with exactly dimension
    // numbers each. A zero norm, whether from zeros or negative zeros, is refused. Values beyond
    // the float range are refused, as is a dimension of 0 even with no rows. The index must be an
    // unsigned integer, so -0, 0.0 and 0e0 fail. Duplicate keys, wrong array lengths and text that
    // is not exactly one JSON value all fail.
    const Case cases[] = {
        {"two rows for index 0", reply({row_json(0, {"1"}, 2), row_json(0, {"1"}, 2)}), 2, 2},
        {"index out of range", reply({row_json(0, {"1"}, 2), row_json(2, {"1"}, 2)}), 2, 2},
        {"a row too few", reply({row_json(0, {"1"}, 2)}), 2, 2},
        {"a row too many", reply({row_json(0, {"1"}, 2), row_json(1, {"1"}, 2)}), 1, 2},
        {"1,023 values", reply({row_json(0, {"1"}, 1023)}), 1, 1024},
        {"1,025 values", reply({row_json(0, {"1"}, 1025)}), 1, 1024},
        {"all zeros", reply({row_json(0, {}, 4)}), 1, 4},
        {"only negative zeros", reply({row_json(0, {"-0", "-0.0"}, 2)}), 1, 2},
        {"beyond the float range", reply({row_json(0, {"1", "1e39"}, 2)}), 1, 2},
        {"beyond minus the float range", reply({row_json(0, {"-1e39"}, 2)}), 1, 2},
        {"a null value", reply({row_json(0, {"1", "null"}, 2)}), 1, 2},
        {"a string value", reply({row_json(0, {"\"1\""}, 2)}), 1, 2},
        {"a nested array", reply({row_json(0, {"[1]"}, 2)}), 1, 2},
        {"dimension 0", reply({row_json(0, {}, 0)}), 1, 0},
        {"dimension 0, no rows", reply({}), 0, 0},
        {"no data", R"({"model":"m"})", 0, 2},
        {"data null", R"({"data":null})", 0, 2},
        {"data twice", R"({"data":[],"data":[]})", 0, 2},
        {"index twice", R"({"data":[{"index":0,"index":0,"embedding":[1]}]})", 1, 1},
        {"embedding twice", R"({"data":[{"index":0,"embedding":[1],"embedding":[1]}]})", 1, 1},
        {"no index", R"({"data":[{"embedding":[1]}]})", 1, 1},
        {"negative index", R"({"data":[{"index":-0,"embedding":[1]}]})", 1, 1},
        {"fractional index", R"({"data":[{"index":0.0,"embedding":[1]}]})", 1, 1},
        {"exponent index", R"({"data":[{"index":0e0,"embedding":[1]}]})", 1, 1},
        {"string index", R"({"data":[{"index":"0","embedding":[1]}]})", 1, 1},
        {"row array of three", R"({"data":[[0,[1],1]]})", 1, 1},
        {"response array of two", R"([[[0,[1]]],1])", 1, 1},
        {"trailing character", reply({row_json(0, {"1"}, 1)}) + "x", 1, 1},
        {"not JSON", "data", 0, 1},
        {"empty body", "", 0, 1},
    };
    for (const auto& c : cases) {
        auto r = parse_response(c.body, c.count, c.dimension);
        EXPECT_FALSE(r.has_value()) << c.what;
        if (!r) {
            // Every refusal reports the same parse error.
            EXPECT_EQ(r.error(), AiError::parse()) << c.what;
        }
    }
}

TEST(ParseResponse, KeepsTheLargestFloatsFinite) {
    // 3.4028235e38 rounds to FLT_MAX, and so does anything below FLT_MAX plus half a step.
    auto r = parse_response(reply({row_json(0, {"3.4028235e38", "3.40282356e38"}, 2)}), 1, 2);
    ASSERT_TRUE(r.has_value());
    // Both values round to FLT_MAX, so each normalises to 1/sqrt(2). Their squares overflow float
    // but not the double sum.
    EXPECT_FLOAT_EQ((*r)[0][0], static_cast<float>(M_SQRT1_2));
    EXPECT_FLOAT_EQ((*r)[0][1], static_cast<float>(M_SQRT1_2));
    // 3.4028236e38 lies above FLT_MAX plus half a step, so it does not round to FLT_MAX and the
    // reply is refused.
    EXPECT_FALSE(parse_response(reply({row_json(0, {"3.4028236e38"}, 1)}), 1, 1).has_value());
}

}  // namespace
}  // namespace orvel::local
