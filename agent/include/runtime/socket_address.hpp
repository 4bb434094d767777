// Numeric IP socket addresses as the listener accepts them: "a.b.c.d:port" or "[v6]:port".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbivel_agent::runtime {

struct SocketAddress {
  std::string ip;  // without brackets
  bool v6 = false;
  std::uint16_t port = 0;
};

// No host names, no missing port, no surrounding spaces, no IPv6 scope.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace orbivel_agent::runtime
