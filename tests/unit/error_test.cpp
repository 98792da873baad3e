/*
 * Pins each AiError factory to its user-facing message and its JSON form, in one table. Further
 * tests fix the numeric order of ErrorKind and the byte size of the timeout message. They also
 * check how OS error numbers become Io errors, and that truncate_chars counts UTF-8 code points
 * rather than bytes.
 */
#include "ai/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace orvel {
namespace {

// One row: a constructed error, its expected message(), and its expected to_json() text.
struct Case {
    AiError error;
    std::string message;
    std::string json;
};

TEST(AiError, MessagesAndJsonForms) {
    // Errors without data serialize as a bare string of the kind name; errors with data become a
    // one-key object under the kind name. backend_unavailable and io messages are their text
    // verbatim, even when empty. JSON escapes quotes and control characters, while messages keep
    // the curly quotes and arrow as raw UTF-8. truncated prints 4294967295 in full in both forms.
    const Case cases[] = {
        {AiError::http(-1, "oops"), "Server error -1: oops",
         R"({"Http":{"status":-1,"body":"oops"}})"},
        {AiError::empty_response(), "The model returned an empty response.", R"("EmptyResponse")"},
        {AiError::invalid_json("x"), "The model returned malformed output: x",
         R"({"InvalidJson":"x"})"},
        {AiError::missing_api_key(), "No API key is set.", R"("MissingApiKey")"},
        {AiError::model_unavailable("m"), "The model \u201cm\u201d is not available.",
         R"({"ModelUnavailable":"m"})"},
        {AiError::timed_out(),
         "Summarization took too long and was stopped. Try again, or switch the backend in "
         "Settings \u2192 Summary.",
         R"("TimedOut")"},
        {AiError::stream_error("s"), "The model reported an error while streaming: s",
         R"({"StreamError":"s"})"},
        {AiError::truncated(2048),
         "The answer was cut off at the model's output limit (2048 tokens) and may be "
         "incomplete.",
         R"({"Truncated":{"max_tokens":2048}})"},
        {AiError::truncated(4294967295u),
         "The answer was cut off at the model's output limit (4294967295 tokens) and may be "
         "incomplete.",
         R"({"Truncated":{"max_tokens":4294967295}})"},
        {AiError::bad_url(), "Invalid base URL for the OpenAI-compatible backend.", R"("BadUrl")"},
        {AiError::parse(), "Could not read the response of the OpenAI-compatible backend.",
         R"("Parse")"},
        {AiError::api("a"), "API error: a", R"({"Api":"a"})"},
        {AiError::unreachable("the server", "http://127.0.0.1:8080", "the request timed out"),
         "Could not reach the server at http://127.0.0.1:8080: the request timed out",
         R"({"Unreachable":{"service":"the server","url":"http://127.0.0.1:8080","detail":"the request timed out"}})"},
        {AiError::no_transcript(), "This meeting has no transcript yet.", R"("NoTranscript")"},
        {AiError::language_unsupported(), "The selected model does not support this language.",
         R"("LanguageUnsupported")"},
        {AiError::backend_unavailable(""), "", R"({"BackendUnavailable":""})"},
        {AiError::io("disk \"full\"\n\t"), "disk \"full\"\n\t", R"({"Io":"disk \"full\"\n\t"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.to_json(), c.json);
    }
}

TEST(AiError, KindsKeepTheirOrder) {
    // Fixed numbers (Http 0, Parse 9, Io 15) make any reordering of the enum fail here.
    EXPECT_EQ(static_cast<int>(ErrorKind::Http), 0);
    EXPECT_EQ(static_cast<int>(ErrorKind::Parse), 9);
    EXPECT_EQ(static_cast<int>(ErrorKind::Io), 15);
    EXPECT_EQ(kind_name(ErrorKind::BackendUnavailable), "BackendUnavailable");
}

TEST(AiError, TimedOutMessageIs102Bytes) {
    // size() counts bytes, so the arrow in the message counts as three UTF-8 bytes, not one.
    EXPECT_EQ(AiError::timed_out().message().size(), 102u);
}

TEST(AiError, IoFromOperatingSystemError) {
    // Both from_errno and from(error_code) produce the system's error text followed by "(os error
    // N)", with kind Io.
    EXPECT_EQ(AiError::from_errno(ENOENT).message(), "No such file or directory (os error 2)");
    EXPECT_EQ(AiError::from(std::error_code(EACCES, std::system_category())).message(),
              "Permission denied (os error 13)");
    EXPECT_EQ(AiError::from_errno(ENOENT).kind(), ErrorKind::Io);
}

TEST(TruncateChars, CountsCodePointsNotBytes) {
    std::string e_acute;
    for (int i = 0; i < 300; ++i)
        e_acute += "\u00e9";
    // Each é is two bytes, so 240 of them are 480 bytes. A four-byte emoji inside the limit is
    // kept whole. A string of exactly the limit is returned unchanged.
    const std::string cut = truncate_chars(e_acute, 240);
    EXPECT_EQ(cut.size(), 480u);
    EXPECT_EQ(cut, e_acute.substr(0, 480));
    EXPECT_EQ(truncate_chars("short", 240), "short");
    EXPECT_EQ(truncate_chars("", 240), "");
    EXPECT_EQ(truncate_chars("a\U0001F600b", 2), "a\U0001F600");
    EXPECT_EQ(truncate_chars(std::string(240, 'x'), 240), std::string(240, 'x'));
}

}  // namespace
}  // namespace orvel
