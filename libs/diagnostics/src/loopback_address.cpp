/*
 * Accepts text only when parse_socket_address succeeds and the parsed address is loopback; either
 * failure returns its own fixed message, which leaves out the rejected text.
 */
#include "diagnostics/socket_address.hpp"

namespace diagnostics {

support::Expected<SocketAddress, std::string> parse_loopback_address(std::string_view text) {
  auto address = parse_socket_address(text);
  if (!address) {
    return support::unexpected(
        std::string("debug address must be a numeric IP:PORT socket address"));
  }
  if (!address->is_loopback()) {
    return support::unexpected(std::string("debug address must use a loopback IP address"));
  }
  return *address;
}

}  // namespace diagnostics
