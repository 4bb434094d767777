// A failure of one HTTP exchange, on either side of the agent's port: the surfaces reading a
// device's request and the client asking a hosted service or a running agent.
#pragma once

#include <cstdint>
#include <string>

namespace orbivel_agent::net {

// `message` is the text the callers see ("incomplete HTTP line", "invalid header", "body too
// large", a system error's text).
struct HttpError {
  enum class Kind : std::uint8_t {
    timed_out,       // a deadline or time limit passed
    invalid_data,    // the peer sent something the reader refuses
    unexpected_end,  // the stream ended too early
    io,              // the stream itself failed (for a client: after the reply head)
    unavailable,     // a client got no reply head: address, connection, TLS or time limit
    too_large,       // a reply body is, or announces itself, above the client's bound
  };
  Kind kind = Kind::io;
  std::string message;
};

}  // namespace orbivel_agent::net
