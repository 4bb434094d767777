// The page's sockets and attachment transfers to agents.
//
// The page never opens a connection itself: it asks for a socket by an id of its choosing and
// gets everything that happens on it as events; the shell connects, pinned to the agent's
// certificate or through the relay gateway, and relays binary messages unchanged (but for the
// first message of a relayed socket, whose device credential becomes the relay proof, and the
// Pongs that answer the shell's own Pings through the relay, which the page never sees).
//
// Both maps are behind short locks that are never held together nor across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/error.hpp"
#include "support/mutex.hpp"
#include "transport/address.hpp"
#include "transport/connect.hpp"
#include "transport/http_response.hpp"

namespace orbivel_desktop::transport {

inline constexpr std::size_t kSocketsPerWindow = 16;
inline constexpr std::size_t kSendQueueCapacity = 64;
inline constexpr std::uint16_t kEndedCode = 1006;
inline constexpr std::string_view kEndedReason = "Agent connection ended";

// What the hosted control plane issued for relaying to one computer.
struct RelayAuthorization {
  std::string ticket;    // sent to the gateway in "x-orbivel-relay-ticket"
  std::string proof;     // the device's credential through the relay
  std::string grant_id;  // the device grant the proof was made for
};

// Straight to the agent over TLS pinned to the certificate the shell holds for it.
struct DirectRoute {
  std::string address;
  std::optional<std::string> pin;  // PEM or fingerprint; without one nothing is sent
};

// Through the relay gateway; `address` and `pin` serve only the probe for a direct path.
struct RelayRoute {
  std::string address;
  std::optional<std::string> pin;
  std::shared_ptr<const RelayAuthorization> authorization;
};

using Route = std::variant<DirectRoute, RelayRoute>;

// A pending computation of a route, used once.
using Endpoint = std::function<boost::asio::awaitable<support::Result<Route>>()>;

// The local agent's address and certificate (from the supervisor's own records, never the
// page's): `address`, the page's pin and whether the page means this computer's agent.
using LocalAgentSource = std::function<boost::asio::awaitable<support::Result<DirectRoute>>(
    std::string address, std::optional<std::string> pin, bool local)>;
// The saved computer of an id: a LAN route or a relay route.
using SavedComputerSource = std::function<boost::asio::awaitable<support::Result<Route>>(
    std::string profile_id, std::optional<std::string> pin)>;
// The first message of a relayed socket with its credential exchanged for the proof; nothing
// when the message is not the hello of the authorization's grant.
using HelloRewrite =
    std::function<std::optional<std::string>(std::string_view frame, const RelayAuthorization&)>;

struct TransportSources {
  LocalAgentSource local_agent;
  SavedComputerSource saved_computer;
  HelloRewrite relay_hello;
};

struct TransportSettings {
  // Resolution and every handshake of a socket together.
  std::chrono::milliseconds connect_limit{25'000};
  // The pause before each probe for a direct path of a relayed socket, and a probe's own limit.
  std::chrono::milliseconds relay_probe_interval{30'000};
  std::chrono::milliseconds relay_probe_limit{10'000};
  // A connected socket that receives nothing for half of this is pinged; one that still
  // receives nothing by the end of it is taken for dead (a half-open connection after sleep or a
  // network change, a peer that stopped) and ends, so that the page shows the link lost and
  // reconnects. Short, because a window that looks connected while it is not loses what the
  // person types into it. Through the relay the gateway answers the websocket's own pings, so
  // there the agent is pinged in its own protocol and only its messages count.
  std::chrono::milliseconds idle_limit{10'000};
  GatewaySettings gateway;
};

// One event of a socket or transfer, as JSON text; false when the page is gone.
using EventSink = std::function<bool(std::string json_text)>;

struct AttachmentCall {
  std::string transfer_id;
  std::string address;
  std::optional<std::string> certificate_pem;
  bool local = false;
  std::optional<std::string> socket_id;
  std::string method;
  std::string path;
  std::string token;
  std::string device_id;
  Headers headers;
  std::vector<std::uint8_t> body;
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  struct Queue;
  struct Notifier;

  static std::shared_ptr<Transport> make(boost::asio::any_io_executor executor,
                                         TransportSettings settings, TransportSources sources);

  // The route source of desktop_socket_open: the saved computer when `profile_id` is given, else
  // the local agent source when `local`, else none (the pin would be the page's own).
  Endpoint endpoint_for(std::string address, std::optional<std::string> pin, bool local,
                        std::optional<std::string> profile_id) const;
  // The route an open socket of the window took, for attachment requests.
  Endpoint socket_endpoint(std::string label, std::string id) const;

  // Registers a socket and starts its task; "Socket already exists", "Too many agent
  // connections".
  support::Result<void> open(std::string label, std::string id, Endpoint endpoint,
                             EventSink events);
  // Waits while the socket's queue is full; "Agent connection is closed".
  boost::asio::awaitable<support::Result<void>> send(std::string label, std::string id,
                                                     std::string bytes);
  void close(const std::string& label, const std::string& id);
  // Ends every socket and cancels every transfer of one window, or of all.
  void close_matching(const std::optional<std::string>& label);

  // One raw HTTP/1.1 exchange for the page; progress events go to `progress`.
  boost::asio::awaitable<support::Result<AttachmentHttpResponse>> attachment_request(
      std::string label, AttachmentCall call, EventSink progress);
  void cancel_attachment_request(const std::string& label, const std::string& id);

  const TransportSettings& settings() const { return settings_; }
  ~Transport();

 private:
  struct Registration {
    std::optional<Route> route;
    std::shared_ptr<Queue> queue;
    std::shared_ptr<Notifier> close_signal;
  };
  using Key = std::pair<std::string, std::string>;

  Transport(boost::asio::any_io_executor executor, TransportSettings settings,
            TransportSources sources);
  boost::asio::awaitable<void> run_socket(Key key, Endpoint endpoint, EventSink events,
                                          std::shared_ptr<Queue> queue,
                                          std::shared_ptr<Notifier> close_signal);
  boost::asio::awaitable<support::Result<AttachmentHttpResponse>> transfer(Endpoint endpoint,
                                                                           AttachmentCall call,
                                                                           EventSink progress);
  bool record_route(const Key& key, const Queue& queue, const Route& route);

  boost::asio::any_io_executor executor_;
  TransportSettings settings_;
  TransportSources sources_;
  mutable support::Mutex sockets_mutex_;
  std::map<Key, Registration> sockets_ SUPPORT_GUARDED_BY(sockets_mutex_);
  mutable support::Mutex transfers_mutex_;
  std::map<Key, std::shared_ptr<Notifier>> transfers_ SUPPORT_GUARDED_BY(transfers_mutex_);
};

}  // namespace orbivel_desktop::transport
