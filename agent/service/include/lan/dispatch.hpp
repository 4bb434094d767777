// Which surface of the agent's port a connection is for, chosen from its first request line
// alone; and whether the peer is this computer.
#pragma once

#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace orbivel_agent::lan {

enum class Surface {
  owner_account,  // "/v1/account" exactly, or under "/v1/account/", any method
  pairing,        // under "/v1/pairing/", "/v2/pairing/" or "/v1/access/", any method
  attachments,    // GET, PUT, POST, DELETE or OPTIONS under "/v1/sessions/"
  websocket,      // every other line, an empty one included
};

// The method is the first whitespace-separated token and the target the second (absent tokens
// are empty); both are compared byte for byte. A query string is not stripped from the target.
Surface choose_surface(std::string_view first_line);

// ::1 exactly, or an IPv4 address whose first byte is 127. An IPv4-mapped IPv6 address is not.
bool is_loopback_peer(const boost::asio::ip::address& address);

}  // namespace orbivel_agent::lan
