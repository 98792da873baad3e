#pragma once
// The connection policy of outgoing HTTP: which URLs the layer may talk to at all.

#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "ai/error.hpp"

namespace orvel {

// HTTPS to any host; plain HTTP only to a loopback host; never with credentials in the URL.
// White space (Unicode White_Space) around the text is ignored; the rest is parsed as an
// absolute URL by the WHATWG URL Standard. Pure; never fails.
bool is_secure_endpoint(std::string_view url);
// BackendUnavailable "Remote AI servers require HTTPS. Plain HTTP is only allowed on localhost."
Result<void> require_secure_endpoint(std::string_view url);
// "localhost" or any name ending in ".localhost", ASCII case ignored.
bool is_localhost_name(std::string_view name);
// 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
// `address` is the outcome of reading a text as an IP address (nullopt: not an address).
bool is_loopback_ip(const std::optional<boost::asio::ip::address>& address);

}  // namespace orvel
