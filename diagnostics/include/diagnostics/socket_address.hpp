// Numeric socket addresses and the loopback rule shared by the diagnostics endpoint and the
// adapter endpoint announcements.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/expected.hpp"

namespace diagnostics {

struct SocketAddress {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  // Network byte order; an IPv4 address uses the first 4 bytes.
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;

  // True for 127.0.0.0/8 and for ::1 (an IPv4-mapped IPv6 address is not loopback here).
  bool is_loopback() const;
  // The standard text form: 127.0.0.1:43210, or the compressed IPv6 form in brackets,
  // [::1]:43210.
  std::string to_string() const;
};

// An IPv4 address and a port, or an IPv6 address in square brackets and a port; nothing
// else (no host names, no zone, no missing port).
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// A numeric socket address on loopback, any port (0 included). The error texts are the ones
// the endpoint's start reports.
support::Expected<SocketAddress, std::string> parse_loopback_address(std::string_view text);

}  // namespace diagnostics
