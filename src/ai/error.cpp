/*
 * Implements AiError: static factories fill in a kind, an optional number and up to three texts,
 * and message and serialize read those fields back per kind, one for English display and one for
 * the compact JSON form. kind_name supplies each kind's JSON name from a table indexed by the enum
 * value. Operating-system errors and std::error_code failures all become Io errors carrying a
 * description.
 */
#include "ai/error.hpp"

#include <cstring>

#include "support/json.hpp"
#include "support/text.hpp"

namespace orvel {
namespace {

// Indexed by the numeric value of ErrorKind, so entry i must name enumerator i; there is one entry
// per enumerator, sixteen in all.
constexpr std::string_view k_names[] = {
    "Http",
    "EmptyResponse",
    "InvalidJson",
    "MissingApiKey",
    "ModelUnavailable",
    "TimedOut",
    "StreamError",
    "Truncated",
    "BadUrl",
    "Parse",
    "Api",
    "Unreachable",
    "NoTranscript",
    "LanguageUnsupported",
    "BackendUnavailable",
    "Io",
};

}  // namespace

std::string_view kind_name(ErrorKind kind) {
    // Expects one of the enumerators; the cast makes the enum value the table index.
    return k_names[static_cast<std::size_t>(kind)];
}

AiError AiError::http(std::int32_t status, std::string body) {
    AiError e(ErrorKind::Http);
    // The status goes into the shared number field and the body into the first text, the slots
    // that number() and text() read.
    e.m_number = status;
    e.m_text[0] = std::move(body);
    return e;
}

// Defines one factory per single-text kind; each stores its text in the first slot and leaves the
// number at 0.
#define ORVEL_TEXT_KIND(fn, kind)           \
    AiError AiError::fn(std::string text) { \
        AiError e(ErrorKind::kind);         \
        e.m_text[0] = std::move(text);      \
        return e;                           \
    }
ORVEL_TEXT_KIND(invalid_json, InvalidJson)
ORVEL_TEXT_KIND(model_unavailable, ModelUnavailable)
ORVEL_TEXT_KIND(stream_error, StreamError)
ORVEL_TEXT_KIND(api, Api)
ORVEL_TEXT_KIND(backend_unavailable, BackendUnavailable)
ORVEL_TEXT_KIND(io, Io)
#undef ORVEL_TEXT_KIND

AiError AiError::truncated(std::uint32_t max_tokens) {
    AiError e(ErrorKind::Truncated);
    e.m_number = max_tokens;
    return e;
}

AiError AiError::unreachable(std::string service, std::string url, std::string detail) {
    AiError e(ErrorKind::Unreachable);
    // The three texts are read back by service(), url() and detail() in this slot order.
    e.m_text[0] = std::move(service);
    e.m_text[1] = std::move(url);
    e.m_text[2] = std::move(detail);
    return e;
}

AiError AiError::from_errno(int error_number) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* description = strerror_r(error_number, buf, sizeof buf);
    // The number follows the description, as in "<description> (os error 13)".
    return io(std::string(description) + " (os error " + std::to_string(error_number) + ")");
}

AiError AiError::from(const std::error_code& ec) {
    // Only system and generic codes hold operating-system error numbers, so only they go through
    // from_errno; any other category keeps its own message.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return from_errno(ec.value());
    }
    return io(ec.message());
}

std::string AiError::message() const {
    const std::string& t = m_text[0];
    switch (m_kind) {
        case ErrorKind::Http:
            // For status 503 and body "busy" this gives "Server error 503: busy".
            return "Server error " + std::to_string(m_number) + ": " + t;
        case ErrorKind::EmptyResponse:
            return "The model returned an empty response.";
        case ErrorKind::InvalidJson:
            return "The model returned malformed output: " + t;
        case ErrorKind::MissingApiKey:
            return "No API key is set.";
        case ErrorKind::ModelUnavailable:
            return "The model \u201c" + t + "\u201d is not available.";
        case ErrorKind::TimedOut:
            return "Summarization took too long and was stopped. Try again, or switch the backend "
                   "in Settings \u2192 Summary.";
        case ErrorKind::StreamError:
            return "The model reported an error while streaming: " + t;
        case ErrorKind::Truncated:
            return "The answer was cut off at the model's output limit (" +
                   std::to_string(m_number) + " tokens) and may be incomplete.";
        case ErrorKind::BadUrl:
            return "Invalid base URL for the OpenAI-compatible backend.";
        case ErrorKind::Parse:
            return "Could not read the response of the OpenAI-compatible backend.";
        case ErrorKind::Api:
            return "API error: " + t;
        case ErrorKind::Unreachable:
            // Uses all three texts: service, then url, then detail.
            return "Could not reach " + t + " at " + m_text[1] + ": " + m_text[2];
        case ErrorKind::NoTranscript:
            return "This meeting has no transcript yet.";
        case ErrorKind::LanguageUnsupported:
            return "The selected model does not support this language.";
        case ErrorKind::BackendUnavailable:
        case ErrorKind::Io:
            // These kinds already carry a complete message as their text.
            return t;
    }
    // Reached only for a value outside the enum, since every case above returns.
    return t;
}

void AiError::serialize(std::string& out) const {
    const std::string_view name = kind_name(m_kind);
    switch (m_kind) {
        // Kinds without a payload are written as a bare JSON string, such as "TimedOut".
        case ErrorKind::EmptyResponse:
        case ErrorKind::MissingApiKey:
        case ErrorKind::TimedOut:
        case ErrorKind::BadUrl:
        case ErrorKind::Parse:
        case ErrorKind::NoTranscript:
        case ErrorKind::LanguageUnsupported:
            json::append_string(out, name);
            return;
        case ErrorKind::InvalidJson:
        case ErrorKind::ModelUnavailable:
        case ErrorKind::StreamError:
        case ErrorKind::Api:
        case ErrorKind::BackendUnavailable:
        case ErrorKind::Io:
            // Single-text kinds become a one-key object, such as {"Api":"quota exceeded"}.
            out += '{';
            json::append_string(out, name);
            out += ':';
            json::append_string(out, m_text[0]);
            out += '}';
            return;
        case ErrorKind::Http:
            // Kinds with several values nest them in an object under the kind's name, such as
            // {"Http":{"status":404,"body":"..."}}.
            out += "{\"Http\":{\"status\":";
            out += std::to_string(m_number);
            out += ",\"body\":";
            json::append_string(out, m_text[0]);
            out += "}}";
            return;
        case ErrorKind::Truncated:
            out += "{\"Truncated\":{\"max_tokens\":";
            out += std::to_string(m_number);
            out += "}}";
            return;
        case ErrorKind::Unreachable:
            out += "{\"Unreachable\":{\"service\":";
            json::append_string(out, m_text[0]);
            out += ",\"url\":";
            json::append_string(out, m_text[1]);
            out += ",\"detail\":";
            json::append_string(out, m_text[2]);
            out += "}}";
            return;
    }
}

std::string AiError::to_json() const {
    std::string out;
    serialize(out);
    return out;
}

std::string truncate_chars(std::string_view text, std::size_t limit) {
    // Leaves the UTF-8 counting to text::first_chars and copies the result.
    return std::string(text::first_chars(text, limit));
}

}  // namespace orvel
