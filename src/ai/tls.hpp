#pragma once
// TLS for outgoing HTTPS: client contexts that trust the built-in public roots and nothing of the
// operating system.

#include <memory>
#include <string_view>

namespace boost::asio::ssl {
class context;
}

namespace orvel::detail {

// How the text of a fault in a client configuration begins (build_http_client).
inline constexpr std::string_view k_config_fault = "static AI HTTP client configuration is valid";

// The built-in public root certificates (PEM), compiled into the program.
std::string_view builtin_root_certificates();

// A client context that verifies peers against the built-in roots and `extra_pem` (tests only).
// A failure is a programming fault: std::logic_error, its text beginning with k_config_fault.
std::shared_ptr<boost::asio::ssl::context> make_tls_context(std::string_view extra_pem);

// The context of the built-in roots alone, shared by every client.
const std::shared_ptr<boost::asio::ssl::context>& shared_tls_context();

}  // namespace orvel::detail
