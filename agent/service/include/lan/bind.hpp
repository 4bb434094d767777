// The agent's two listeners, bound before anything is served: the main listener on the
// configured address and a loopback listener beside it on 127.0.0.1 (an ephemeral port), for
// the computer's own programs. The accept loop (lan/listener.hpp) serves both.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "data_directory/error.hpp"
#include "data_directory/socket_address.hpp"
#include "support/expected.hpp"

namespace orbivel_agent::lan {

inline constexpr std::string_view kBindFailed =
    "Could not bind Agent listener; check the configured address and port";

struct Listeners {
  boost::asio::ip::tcp::acceptor main;
  boost::asio::ip::tcp::acceptor local;
  data_directory::SocketAddress main_addr;  // as bound: a port 0 is resolved
  std::string local_addr;                   // "127.0.0.1:<port>"
};

// Opens, binds and starts listening, close-on-exec. A port whose earlier connections are still
// closing is bound at once (address reuse, never port reuse); a port another socket listens on
// fails here, as does an address that is not "a.b.c.d:port" or "[v6]:port" (both under
// kBindFailed).
support::Expected<Listeners, Error> bind_listeners(const boost::asio::any_io_executor& io,
                                                   std::string_view listen_address);

}  // namespace orbivel_agent::lan
