// The listener's socket addresses are the one numeric socket address type of support/net:
// "a.b.c.d:port" or "[v6]:port", no host names, no missing port, no IPv6 scope.
#pragma once

#include "support/net/socket_address.hpp"

namespace orbivel_agent::data_directory {

using support::net::parse_socket_address;
using support::net::SocketAddress;

}  // namespace orbivel_agent::data_directory
