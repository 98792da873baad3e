// Reading a chat request from its JSON form: object and array forms, ignored and repeated keys,
// the role's forms, and the types that max_tokens and cached accept.

#include <string>

#include <gtest/gtest.h>

#include "ai/chat.hpp"

namespace orvel {
namespace {

// In the object form, turn keys may come in any order.
TEST(ChatRequestReader, ReadsTheObjectForm) {
    auto r = parse_chat_request(
        R"({"system":"Be brief.","turns":[{"role":"user","content":"Hi"},)"
        R"({"content":"Hello","role":"assistant","cached":true}],"max_tokens":256})");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->system, "Be brief.");
    ASSERT_EQ(r->turns.size(), 2u);
    EXPECT_EQ(r->turns[0].role, ChatRole::User);
    EXPECT_EQ(r->turns[0].content, "Hi");
    // A turn without cached reads as not cached.
    EXPECT_FALSE(r->turns[0].cached);
    EXPECT_EQ(r->turns[1].role, ChatRole::Assistant);
    EXPECT_EQ(r->turns[1].content, "Hello");
    EXPECT_TRUE(r->turns[1].cached);
    EXPECT_EQ(r->max_tokens, 256u);
}

TEST(ChatRequestReader, ArrayFormsReadLikeObjectForms) {
    // In the array form, position decides the field: system, turns, max_tokens. A turn is [role,
    // content] with an optional third cached element.
    auto a = parse_chat_request(R"(["s",[["user","q"],["assistant","a",true]],7])");
    auto o =
        parse_chat_request(R"({"system":"s","turns":[{"role":"user","content":"q"},)"
                           R"({"role":"assistant","content":"a","cached":true}],"max_tokens":7})");
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(a->system, o->system);
    EXPECT_EQ(a->max_tokens, o->max_tokens);
    ASSERT_EQ(a->turns.size(), 2u);
    // The two forms are compared field by field, turn by turn.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(a->turns[i].role, o->turns[i].role);
        EXPECT_EQ(a->turns[i].content, o->turns[i].content);
        EXPECT_EQ(a->turns[i].cached, o->turns[i].cached);
    }
}

TEST(ChatRequestReader, AcceptsAndRefuses) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // Wraps one turn into an otherwise valid request.
    auto with_turn = [](std::string turn) {
        // The empty system and max_tokens of 1 are valid, so only the turn decides the outcome.
        return R"({"system":"","turns":[)" + turn + R"(],"max_tokens":1})";
    };
    // Unknown keys are ignored even when repeated, but a repeated known key, a miscased name or a
    // missing field is refused. max_tokens must be an unsigned integer up to 4294967295, so -0,
    // 10.0 and 1e1 fail because the strict reader types them as signed or float. The array forms
    // need their exact element counts. A role is the string "user" or "assistant", or an object
    // with exactly one of those keys whose value is null or an empty object.
    const Case cases[] = {
        // Request level.
        {R"({"system":"","turns":[],"max_tokens":0})", true},
        {R"({"system":"","turns":[],"max_tokens":4294967295})", true},
        {R"({"system":"","turns":[],"max_tokens":1,"temperature":0.2})", true},
        {R"({"x":1,"system":"","x":{"y":[null]},"turns":[],"max_tokens":1})", true},
        {R"({"system":"","turns":[],"turns":[],"max_tokens":1})", false},
        {R"({"system":"","system":"","turns":[],"max_tokens":1})", false},
        {R"({"system":"","turns":[],"max_tokens":1,"max_tokens":1})", false},
        {R"({"System":"","turns":[],"max_tokens":1})", false},
        {R"({"turns":[],"max_tokens":1})", false},
        {R"({"system":"","max_tokens":1})", false},
        {R"({"system":"","turns":[]})", false},
        {R"({"system":null,"turns":[],"max_tokens":1})", false},
        {R"({"system":1,"turns":[],"max_tokens":1})", false},
        {R"({"system":"","turns":{},"max_tokens":1})", false},
        {R"({"system":"","turns":[],"max_tokens":4294967296})", false},
        {R"({"system":"","turns":[],"max_tokens":-1})", false},
        {R"({"system":"","turns":[],"max_tokens":-0})", false},
        {R"({"system":"","turns":[],"max_tokens":10.0})", false},
        {R"({"system":"","turns":[],"max_tokens":1e1})", false},
        {R"({"system":"","turns":[],"max_tokens":"10"})", false},
        {R"({"system":"","turns":[],"max_tokens":null})", false},
        {R"(["",[],0])", true},
        {R"(["",[]])", false},
        {R"(["",[],0,0])", false},
        {R"([])", false},
        {R"("text")", false},
        {R"(null)", false},
        {R"(3)", false},
        // Turn level.
        {with_turn(R"({"role":"user","content":""})"), true},
        {with_turn(R"({"role":"user","content":"x","cached":false})"), true},
        {with_turn(R"({"role":"user","content":"x","cached":null})"), false},
        {with_turn(R"({"role":"user","content":"x","cached":"true"})"), false},
        {with_turn(R"({"role":"user","content":"x","cached":1})"), false},
        {with_turn(R"({"role":"user","content":"x","extra":[1,{"a":2}]})"), true},
        {with_turn(R"({"role":"user","content":"x","role":"user"})"), false},
        {with_turn(R"({"role":"user","content":"x","cached":true,"cached":true})"), false},
        {with_turn(R"({"content":"x"})"), false},
        {with_turn(R"({"role":"user"})"), false},
        {with_turn(R"({"role":"user","content":null})"), false},
        {with_turn(R"(["user","x"])"), true},
        {with_turn(R"(["user","x",false])"), true},
        {with_turn(R"(["user"])"), false},
        {with_turn(R"(["user","x",false,1])"), false},
        {with_turn(R"(["user","x",null])"), false},
        {with_turn(R"("user")"), false},
        // Role forms.
        {with_turn(R"({"role":"assistant","content":"x"})"), true},
        {with_turn(R"({"role":"system","content":"x"})"), false},
        {with_turn(R"({"role":"User","content":"x"})"), false},
        {with_turn(R"({"role":" user","content":"x"})"), false},
        {with_turn(R"({"role":{"user":null},"content":"x"})"), true},
        {with_turn(R"({"role":{"assistant":{}},"content":"x"})"), true},
        {with_turn(R"({"role":{"user":{"a":1}},"content":"x"})"), false},
        {with_turn(R"({"role":{"user":[]},"content":"x"})"), false},
        {with_turn(R"({"role":{"user":0},"content":"x"})"), false},
        {with_turn(R"({"role":{},"content":"x"})"), false},
        {with_turn(R"({"role":{"user":null,"assistant":null},"content":"x"})"), false},
        {with_turn(R"({"role":{"system":null},"content":"x"})"), false},
        {with_turn(R"({"role":null,"content":"x"})"), false},
        {with_turn(R"({"role":0,"content":"x"})"), false},
        {with_turn(R"({"role":true,"content":"x"})"), false},
        {with_turn(R"({"role":["user"],"content":"x"})"), false},
    };
    // Each case is checked for acceptance, and every refusal must be the same parse error whatever
    // its cause.
    for (const auto& c : cases) {
        auto r = parse_chat_request(c.text);
        EXPECT_EQ(r.has_value(), c.accepted) << c.text;
        if (!r) {
            // The error carries no detail about which rule failed.
            EXPECT_EQ(r.error(), AiError::parse()) << c.text;
        }
    }
}

TEST(ChatRequestReader, IgnoredKeysLeaveTheRequestUnchanged) {
    // The same request is read with and without an ignored key.
    auto plain = parse_chat_request(R"({"system":"s","turns":[["user","q"]],"max_tokens":9})");
    auto extra = parse_chat_request(
        R"({"temperature":0.7,"system":"s","turns":[["user","q"]],"max_tokens":9})");
    // The extra key must change nothing that was read.
    ASSERT_TRUE(plain && extra);
    EXPECT_EQ(extra->system, plain->system);
    EXPECT_EQ(extra->max_tokens, plain->max_tokens);
    ASSERT_EQ(extra->turns.size(), 1u);
    EXPECT_EQ(extra->turns[0].content, "q");
}

// A value followed by other text, or preceded by a byte-order mark, is refused. JSON white space
// on both sides is accepted.
TEST(ChatRequestReader, RefusesTextThatIsNotOneJsonValue) {
    EXPECT_FALSE(parse_chat_request(R"(["",[],0] x)").has_value());
    EXPECT_FALSE(parse_chat_request("\xEF\xBB\xBF[\"\",[],0]").has_value());
    EXPECT_TRUE(parse_chat_request(" [\"\",[],0]\n").has_value());
}

}  // namespace
}  // namespace orvel
