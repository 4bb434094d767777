// The relay connector: how devices outside the local network reach the agent.
//
// The agent only connects out. With a relay ticket from the control plane it keeps one control
// websocket open to the hosted relay gateway; for every stream the gateway announces there (an
// `Open` message) it opens a data websocket of its own and serves it with the code of the LAN
// port: a session stream as an agent-protocol connection, an attachment stream as one attachment
// HTTP exchange through an in-memory pipe. Relayed streams share the listener's connection
// permits, numbers, route table and route lock. Nothing here logs; failures only feed the retry
// schedule.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "access/access.hpp"
#include "account/account.hpp"
#include "data_directory/error.hpp"
#include "lan/connection.hpp"
#include "lan/listener.hpp"
#include "lan/message_socket.hpp"
#include "net/http_stream.hpp"
#include "relay_grants/binding.hpp"
#include "support/expected.hpp"

namespace boost::asio::ssl {
class context;
}

namespace orbivel_agent::relay {

using Duration = std::chrono::steady_clock::duration;

enum class Kind { session, attachment };

// One control message of the gateway: {"kind","stream_key","binding"}; other keys are skipped.
struct Open {
  Kind kind = Kind::session;
  std::string stream_key;
  orbivel_relay_grants::Binding binding;
};

// Reads one control message. Fails with the reader's messages ("missing field `binding`",
// "duplicate field `kind`", "unknown variant `Session`, expected `session` or `attachment`").
support::Expected<Open, Error> read_open(std::string_view text);

// The time left until `expires_at` (Unix milliseconds), never negative.
std::chrono::nanoseconds remaining(std::int64_t expires_at);

struct Settings {
  Duration dial = std::chrono::seconds(8);  // resolving, connecting, TLS and upgrade
  std::size_t control_limit = 4096;
  std::size_t session_limit = 8 * 1024 * 1024;
  std::size_t attachment_limit = 64 * 1024;
  Duration silence = std::chrono::seconds(65);  // on the control socket
  std::chrono::nanoseconds longest_stream = std::chrono::seconds(960);
  Duration attachment_exchange = std::chrono::seconds(135);
  std::size_t pipe_buffer = 64 * 1024;
  Duration first_backoff = std::chrono::seconds(2);
  Duration longest_backoff = std::chrono::seconds(60);
  Duration unavailable = std::chrono::seconds(30);  // no relay for this computer now
  // Whom wss trusts; null: the system's web trust anchors.
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// A websocket to the gateway: MessageSocket, plus the control frames it receives.
class RelaySocket : public lan::MessageSocket {
 public:
  // Called for every ping (true) or pong (false) that arrives while a read is under way; the
  // pong that answers a ping is sent by the socket itself.
  virtual void on_control_frame(std::function<void(bool ping)> handler) = 0;
};

// Opens a websocket to `path` below the gateway URL ("agent", "streams") with "authorization:
// Bearer <ticket>", reading messages and frames of at most `limit` bytes.
boost::asio::awaitable<support::Expected<std::shared_ptr<RelaySocket>, Error>> dial(
    std::string_view gateway_url, std::string_view path, std::string_view ticket, std::size_t limit,
    const Settings& settings);

// What the attachment routes do with one relayed request: read it from `stream`, authorize it
// for `peer`, answer it and return.
using AttachmentHandler =
    std::function<boost::asio::awaitable<void>(net::HttpStream& stream, access::Peer peer)>;

// Copies one attachment exchange between the stream websocket and `pipe` (the end of the
// in-memory pipe that the handler does not hold), until either side ends: binary messages
// into the pipe, what comes out of it back as binary messages of at most 32 KiB, then a close
// frame. A binary message over `limit` bytes fails the bridge.
boost::asio::awaitable<support::Expected<void, Error>> bridge(RelaySocket& socket,
                                                              net::ByteStream& pipe,
                                                              std::function<void()> end_of_input,
                                                              std::size_t limit);

struct Connector {
  std::shared_ptr<account::Account> account;
  std::shared_ptr<const lan::ConnectionShared> connection;  // hub, coordinator, routes, route lock
  std::shared_ptr<access::Access> access;
  std::shared_ptr<lan::ConnectionLimit> limit;
  std::shared_ptr<std::atomic<std::uint64_t>> counter;
  AttachmentHandler attachments;  // null: attachment streams are not served
  Settings settings;

  // Tickets, control connections and back-off, until the task is aborted.
  static boost::asio::awaitable<void> run(Connector connector);
  // One control connection, until the ticket expires, the gateway falls silent or the socket
  // ends or misbehaves; every stream it started is aborted before it returns.
  static boost::asio::awaitable<void> control(std::shared_ptr<const Connector> connector,
                                              std::shared_ptr<RelaySocket> socket,
                                              account::RelayRegistration registration);
  // One announced stream, from its data socket's opening to its end.
  static boost::asio::awaitable<support::Expected<void, Error>> serve(
      std::shared_ptr<const Connector> connector, Open open, std::string gateway_url);
};

}  // namespace orbivel_agent::relay
