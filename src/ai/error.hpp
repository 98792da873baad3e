#pragma once
// The system's one error type. Every fallible operation yields its value or exactly one AiError.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "support/result.hpp"

namespace orvel {

// Declaration order is part of the wire contract: do not reorder.
enum class ErrorKind : std::uint8_t {
    Http,
    EmptyResponse,
    InvalidJson,
    MissingApiKey,
    ModelUnavailable,
    TimedOut,
    StreamError,
    Truncated,
    BadUrl,
    Parse,
    Api,
    Unreachable,
    NoTranscript,
    LanguageUnsupported,
    BackendUnavailable,
    Io,
};

// The kind's name as it appears in the JSON form ("TimedOut").
std::string_view kind_name(ErrorKind kind);

class AiError {
  public:
    static AiError http(std::int32_t status, std::string body);
    static AiError empty_response() { return AiError(ErrorKind::EmptyResponse); }
    static AiError invalid_json(std::string text);
    static AiError missing_api_key() { return AiError(ErrorKind::MissingApiKey); }
    static AiError model_unavailable(std::string text);
    static AiError timed_out() { return AiError(ErrorKind::TimedOut); }
    static AiError stream_error(std::string text);
    static AiError truncated(std::uint32_t max_tokens);
    static AiError bad_url() { return AiError(ErrorKind::BadUrl); }
    static AiError parse() { return AiError(ErrorKind::Parse); }
    static AiError api(std::string text);
    static AiError unreachable(std::string service, std::string url, std::string detail);
    static AiError no_transcript() { return AiError(ErrorKind::NoTranscript); }
    static AiError language_unsupported() { return AiError(ErrorKind::LanguageUnsupported); }
    static AiError backend_unavailable(std::string text);
    static AiError io(std::string text);

    // Io from an operating-system error number: "<description> (os error N)".
    static AiError from_errno(int error_number);
    // Io from a std::error_code: system-category codes as from_errno, others by their message.
    static AiError from(const std::error_code& ec);

    ErrorKind kind() const { return m_kind; }
    // Http: the status. Truncated: max_tokens.
    std::int64_t number() const { return m_number; }
    // Kinds with one text (and Http's body, Unreachable's service): the first text.
    const std::string& text() const { return m_text[0]; }
    const std::string& service() const { return m_text[0]; }
    const std::string& url() const { return m_text[1]; }
    const std::string& detail() const { return m_text[2]; }

    // The English message of the kind with its values filled in.
    std::string message() const;
    // Appends the compact JSON form (bare string for kinds without payload, else a one-key
    // object).
    void serialize(std::string& out) const;
    std::string to_json() const;

    friend bool operator==(const AiError&, const AiError&) = default;

  private:
    explicit AiError(ErrorKind kind) : m_kind(kind) {}

    ErrorKind m_kind;
    std::int64_t m_number = 0;
    std::string m_text[3];
};

template <class T>
using Result = std::expected<T, AiError>;

// A result of the support layer with its system error turned into Io.
template <class T>
Result<T> to_result(SysResult<T> result) {
    if (!result) return std::unexpected(AiError::from(result.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// The first `limit` code points of a UTF-8 text; never splits a multi-byte character.
std::string truncate_chars(std::string_view text, std::size_t limit);

}  // namespace orvel
