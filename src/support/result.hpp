#pragma once
// Errors as values for the whole program. This layer reports operating-system failures as
// std::error_code (system category); the layers above turn them into their own error type at
// their edge.

#include <cerrno>
#include <expected>
#include <system_error>
#include <type_traits>
#include <utility>

namespace orvel {

// The result of an operating-system call made by this layer.
template <class T>
using SysResult = std::expected<T, std::error_code>;

// The error of any expected-returning function, ready to be returned.
template <class E>
std::unexpected<std::decay_t<E>> fail(E&& error) {
    return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

// The system error code of an errno value.
inline std::error_code errno_code(int error_number) {
    return std::error_code(error_number, std::system_category());
}

// The current errno as a system error code.
inline std::error_code last_error() {
    return errno_code(errno);
}

}  // namespace orvel

// Propagates the error of an expected-returning expression; yields its value otherwise. The
// enclosing function's error type must be constructible from the expression's.
#define ORVEL_TRY(expr)                                                                     \
    ({                                                                                      \
        auto&& orvel_try_result_ = (expr);                                                  \
        if (!orvel_try_result_) return ::orvel::fail(std::move(orvel_try_result_).error()); \
        std::move(orvel_try_result_).value();                                               \
    })
