#include "runtime/socket_address.hpp"

#include <arpa/inet.h>

namespace orbivel_agent::runtime {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the sum never passes 655359 and cannot overflow, however long
    // the text is.
    if (port > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // The last colon is the port's, as an IPv6 address has colons of its own. Without brackets,
  // ::1:443 leaves ::1 as the host, which then fails the IPv4 check.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  unsigned char buffer[16];
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string ip(host.substr(1, host.size() - 2));
    if (::inet_pton(AF_INET6, ip.c_str(), buffer) != 1) return std::nullopt;
    return SocketAddress{ip, true, *port};
  }
  std::string ip(host);
  // glibc's inet_pton takes only four dotted decimal parts without leading zeros.
  if (::inet_pton(AF_INET, ip.c_str(), buffer) != 1) return std::nullopt;
  return SocketAddress{ip, false, *port};
}

}  // namespace orbivel_agent::runtime
