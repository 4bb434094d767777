// The loopback rule of the diagnostics endpoint and the adapter endpoint announcements, over
// the one socket address type of support/net.
#pragma once

#include <string>
#include <string_view>

#include "support/expected.hpp"
#include "support/net/socket_address.hpp"

namespace diagnostics {

using support::net::parse_socket_address;
using support::net::SocketAddress;

// A numeric socket address on loopback, any port (0 included). The error texts are the ones
// the endpoint's start reports.
support::Expected<SocketAddress, std::string> parse_loopback_address(std::string_view text);

}  // namespace diagnostics
