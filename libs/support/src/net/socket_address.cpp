/*
 * Turns socket addresses into text and back, in the forms host:port for IPv4 and [host]:port for
 * IPv6. Parsing picks the family from a leading bracket, leaves the host to inet_pton and the
 * digits to parse_port, and returns nullopt as soon as one part fails.
 */
#include "support/net/socket_address.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace support::net {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked per digit, so value is at most 65535 before each multiplication and cannot wrap,
    // however long the text is. Leading zeros pass: "0080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

bool SocketAddress::is_loopback() const {
  if (family == Family::V4) return address[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopbackV6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 0, 1};
  return address == kLoopbackV6;
}

std::string SocketAddress::ip() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == Family::V4 ? AF_INET : AF_INET6, address.data(), text, sizeof text);
  return text;
}

std::string SocketAddress::to_string() const {
  std::string out = is_v6() ? "[" + ip() + "]" : ip();
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress result;
  std::string host;
  std::string_view port;
  if (text.starts_with('[')) {
    // For "[::1]:80", close is 4, so the host is the three characters from 1 and the port starts
    // at 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    result.family = SocketAddress::Family::V6;
    if (inet_pton(AF_INET6, host.c_str(), result.address.data()) != 1) return std::nullopt;
  } else {
    // An unbracketed "::1:80" splits at its last colon, and inet_pton then rejects "::1" as IPv4.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    result.family = SocketAddress::Family::V4;
    if (inet_pton(AF_INET, host.c_str(), result.address.data()) != 1) return std::nullopt;
  }
  const auto parsed_port = parse_port(port);
  if (!parsed_port) return std::nullopt;
  result.port = *parsed_port;
  return result;
}

}  // namespace support::net
