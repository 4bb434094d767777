// The server side of an agent-protocol websocket over the agent's TLS port. This is the one
// place that knows the websocket library; everything else sees a MessageSocket.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "data_directory/error.hpp"
#include "lan/connection_settings.hpp"
#include "lan/message_socket.hpp"
#include "support/expected.hpp"

namespace orbivel_agent::lan {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Completes the websocket handshake on a TLS stream whose handshake is done. `already_read`
// holds the request bytes the caller has read already (its first line and what followed); the
// handshake reads on from there. Compression is off, client frames must be masked, writes are
// fragmented at the settings' write buffer, and reads are limited to the settings' message
// size before admission and, for any single frame, to the settings' frame size (a longer frame
// is refused with the too-big close as soon as its head is read). Fails when the request is not a
// websocket upgrade or the handshake does not finish within the settings' handshake timeout.
boost::asio::awaitable<support::Expected<std::shared_ptr<MessageSocket>, Error>> accept_websocket(
    TlsStream stream, std::string already_read, const ConnectionSettings& settings);

}  // namespace orbivel_agent::lan
