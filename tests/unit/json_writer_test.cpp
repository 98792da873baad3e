/*
 * Checks the project's JSON writer through three small wrappers that append a float, a double or a
 * string to an empty buffer. The cases pin shortest round-trip digits, a ".0" on integral values,
 * the points where exponent form starts, and null for non-finite values. Further cases pin string
 * escaping and dump's compact, key-sorted output.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/json.hpp"

namespace orvel::json {
namespace {

std::string f32(float v) {
    std::string out;
    append_f32(out, v);
    return out;
}
std::string f64(double v) {
    std::string out;
    append_f64(out, v);
    return out;
}
std::string str(std::string_view s) {
    std::string out;
    append_string(out, s);
    return out;
}

TEST(JsonWriter, Float32Forms) {
    // Integral values get ".0". Exponent form appears below 0.000001 and from 1e13 up, written as
    // "1e-7" and "1e+13" with no padding. NaN and both infinities write null.
    const std::pair<float, std::string> cases[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1.0f, "1.0"},
        {120.0f, "120.0"},
        {0.5f, "0.5"},
        {0.000001f, "0.000001"},
        {1.0f / 3.0f, "0.33333334"},
        {12.5f, "12.5"},
        {1.0e-7f, "1e-7"},
        {1.5e-7f, "1.5e-7"},
        {1.0e13f, "1e+13"},
        {1.0e12f, "1000000000000.0"},
        {3.4028235e38f, "3.4028235e+38"},
        {-2.5f, "-2.5"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& [v, text] : cases)
        EXPECT_EQ(f32(v), text) << text;
}

TEST(JsonWriter, Float64Forms) {
    // A float widened to double prints the double's full shortest digits, not the float's. In
    // double form 0.000001 already takes the exponent form, and the plain range ends at 1e15.
    EXPECT_EQ(f64(static_cast<double>(0.2f)), "0.20000000298023224");
    EXPECT_EQ(f64(static_cast<double>(0.9f)), "0.8999999761581421");
    EXPECT_EQ(f64(0.00001), "0.00001");
    EXPECT_EQ(f64(0.000001), "1e-6");
    EXPECT_EQ(f64(1e15), "1000000000000000.0");
    EXPECT_EQ(f64(1e16), "1e+16");
    EXPECT_EQ(f64(100.0), "100.0");
    EXPECT_EQ(f64(std::nan("")), "null");
}

TEST(JsonWriter, StringEscaping) {
    EXPECT_EQ(str("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(str("\b\t\n\f\r"), R"("\b\t\n\f\r")");
    EXPECT_EQ(str(std::string_view("\x01\x1f\x00", 3)), R"("\u0001\u001f\u0000")");
    EXPECT_EQ(str("/\x7f\u00e9\U0001F600"), "\"/\x7f\u00e9\U0001F600\"");
    EXPECT_EQ(str(""), "\"\"");
}

TEST(JsonWriter, DynamicValuesAreCompactWithSortedKeys) {
    const auto v = nlohmann::json::parse(R"({"b":1,"a":{"d":2,"c":[3,1e2,-4,true,null,"x"]}})");
    // Objects are written compact with sorted keys at every depth, and the parsed 1e2 becomes
    // 100.0. The largest uint64 value prints exactly.
    EXPECT_EQ(dump(v), R"({"a":{"c":[3,100.0,-4,true,null,"x"],"d":2},"b":1})");
    EXPECT_EQ(dump(nlohmann::json::object()), "{}");
    EXPECT_EQ(dump(nlohmann::json::array()), "[]");
    EXPECT_EQ(dump(nlohmann::json(18446744073709551615ull)), "18446744073709551615");
}

}  // namespace
}  // namespace orvel::json
