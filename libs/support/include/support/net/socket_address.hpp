// Numeric IP socket addresses: what a listener binds and a client dials, written the way every
// part of the system shows them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace support::net {

struct SocketAddress {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  // Network byte order; an IPv4 address uses the first 4 bytes.
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;

  bool is_v6() const { return family == Family::V6; }
  // True for 127.0.0.0/8 and for ::1 (an IPv4-mapped IPv6 address is not loopback here).
  bool is_loopback() const;
  // The address alone in its standard text form (IPv6 compressed, without brackets).
  std::string ip() const;
  // The standard text form: 127.0.0.1:43210, or the compressed IPv6 form in brackets,
  // [::1]:43210.
  std::string to_string() const;
};

// An IPv4 address and a port, or an IPv6 address in square brackets and a port; nothing
// else (no host names, no zone, no missing port, no surrounding spaces).
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace support::net
