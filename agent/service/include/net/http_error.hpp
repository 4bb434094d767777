// The codes of a failed HTTP exchange, on either side of the agent's port: the surfaces reading a
// device's request and the client asking a hosted service or a running agent.
//
// The error's message is the text the callers see ("incomplete HTTP line", "invalid header",
// "body too large", a system error's text).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "data_directory/error.hpp"

namespace orbivel_agent::net {

inline constexpr std::string_view kHttpTimedOut = "http.timed_out";  // a deadline or time limit
inline constexpr std::string_view kHttpInvalidData = "http.invalid_data";      // the peer's bytes
inline constexpr std::string_view kHttpUnexpectedEnd = "http.unexpected_end";  // ended too early
// The stream itself failed (for a client: after the reply head).
inline constexpr std::string_view kHttpIo = "http.io";
// A client got no reply head: address, connection, TLS or time limit.
inline constexpr std::string_view kHttpUnavailable = "http.unavailable";
// A reply body is, or announces itself, above the client's bound.
inline constexpr std::string_view kHttpTooLarge = "http.too_large";

inline Error http_error(std::string_view code, std::string message) {
  return Error(std::string(code), std::move(message));
}

}  // namespace orbivel_agent::net
