// One agent-protocol websocket, from its first message until it ends.
//
// Every binary message is one frame holding one Envelope. A Hello is admitted through the device
// access table and then by the session hub; its Welcome registers the socket as the device's one
// current route. Every Command, Query, AgentCommand, Subscribe and Unsubscribe goes to the
// agent's router (router/router.hpp), whose handlers run their work on a blocking worker; the
// connection checks its route before and after each, and lets at most four provider reads (the
// method table's road) run at a time. The loop waits for
// every other request before it reads the next envelope, so one device's envelopes are handled
// in arrival order while no other connection waits for them. The socket is closed with 4001 when
// a newer socket of the device takes over, and with 4003 (or cut) when the device loses its
// access.
//
// The listener-wide route lock is held over each route check, over a Hello's handling with its
// registration (so that no other socket of the device registers between the check and the
// handling), over the short inline envelopes (Ping, Pong) and over each drain, never across a
// wait or a store or adapter call. It is the outermost lock: the route table's and the hub's locks
// nest inside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent_protocol_core/multi/hub/session_hub.hpp"
#include "data_directory/error.hpp"
#include "lan/connection_settings.hpp"
#include "lan/message_socket.hpp"
#include "lan/routes.hpp"
#include "router/router.hpp"
#include "support/async/watch.hpp"
#include "support/expected.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent::lan {

inline constexpr std::uint16_t kCloseSuperseded = 4001;
inline constexpr std::string_view kSupersededReason = "superseded by a newer connection";
inline constexpr std::uint16_t kCloseRevoked = 4003;
inline constexpr std::string_view kRevokedReason = "device access revoked";
// A socket whose outbound queue overflowed is closed so that the device resumes from its cursor.
inline constexpr std::uint16_t kCloseOverflowed = 1013;
inline constexpr std::string_view kOverflowedReason = "outbound queue overflowed";

// The listener-wide objects every connection shares.
struct ConnectionShared {
  std::shared_ptr<agent_protocol_core::multi::hub::SessionHub> hub;
  std::shared_ptr<const router::Router> router;
  // Told once as a connection of an admitted device ends (the coordinator ends the adapter
  // sign-in flows the connection owned).
  std::function<void(std::string_view device_id, std::uint64_t connection)> ended;
  std::shared_ptr<MultiConnectionRoutes> routes;
  std::shared_ptr<support::Mutex> route_lock;  // see support/lock_order.hpp
  // The blocking worker pool (the router's handlers run their work on it too).
  boost::asio::any_io_executor blocking;
  ConnectionSettings settings;
};

// Whether the device access table admits a Hello's device id and token for the peer the socket
// came through (the peer is bound by the caller).
using HelloAdmission = std::function<bool(std::string_view device_id, std::string_view token)>;

// The access table's revision channel, and a connection's device watch: empty until the socket
// is registered, then its device id.
using RevisionReceiver = support::async::WatchReceiver<std::uint64_t>;
using DeviceWatchSender = support::async::WatchSender<std::optional<std::string>>;
using DeviceWatchReceiver = support::async::WatchReceiver<std::optional<std::string>>;

// Runs on the socket's strand. Returns nothing when the peer ended the stream or the connection
// ended itself (with or without a close frame), an error when reading, encoding or writing failed
// or a handler task failed. Cancelling it ends the connection at its current wait.
//
// Until its Hello is welcomed a socket takes no blocking worker (a session command or
// subscription ends it unanswered, as the hub would answer it nothing), and it is dropped at the
// opening's deadline (without an opening: the settings' admission deadline, counted from here).
boost::asio::awaitable<support::Expected<void, Error>> run_connection(
    std::shared_ptr<MessageSocket> socket, std::shared_ptr<const ConnectionShared> shared,
    HelloAdmission admission, RevisionReceiver revision, DeviceWatchSender device,
    std::uint64_t connection, std::optional<Opening> opening = std::nullopt);

// Completes when the socket must end: its published device is no longer authenticated in the hub
// after an access change, or either channel closed.
boost::asio::awaitable<void> until_revoked(
    RevisionReceiver revision, DeviceWatchReceiver device,
    std::shared_ptr<agent_protocol_core::multi::hub::SessionHub> hub);

// Runs the connection and its revocation watcher together; the first to finish ends both. A
// revocation cuts the socket without a close frame (unless the connection saw it first).
boost::asio::awaitable<support::Expected<void, Error>> handle_socket(
    std::shared_ptr<MessageSocket> socket, std::shared_ptr<const ConnectionShared> shared,
    HelloAdmission admission, RevisionReceiver revision, std::uint64_t connection,
    std::optional<Opening> opening = std::nullopt);

}  // namespace orbivel_agent::lan
