// Liveness of an agent behind the relay gateway.
//
// A relayed websocket ends at the gateway, which answers the websocket's own keep-alive pings:
// an agent that stopped behind it never lets the socket's idle limit run out. So a relayed
// socket asks the agent itself, in the agent protocol: once the agent has welcomed the page, a
// Ping goes out whenever the agent has been silent for half the idle limit, and the socket is
// taken for dead when the agent stays silent for the whole limit. The Pongs answering these
// Pings are the shell's own and never reach the page.
//
// One object per socket, used only on that socket's strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace orbivel_desktop::transport {

class RelayKeepAlive {
 public:
  explicit RelayKeepAlive(std::chrono::milliseconds idle_limit);

  // Every binary message from the agent: true when it answers one of this object's Pings and
  // must be dropped.
  bool heard(std::span<const std::uint8_t> message);

  // Sends a Ping frame through `send` when the agent has been quiet for half the idle limit, and
  // completes when the agent has been quiet for the whole limit (also before its Welcome).
  boost::asio::awaitable<void> run(std::function<void(std::string frame)> send);

 private:
  using Clock = std::chrono::steady_clock;

  std::chrono::milliseconds idle_limit_;
  Clock::time_point last_heard_ = Clock::now();
  bool welcomed_ = false;
  // The nonce of the Ping sent since the agent was last heard, until its Pong comes.
  std::optional<std::uint64_t> pending_nonce_;
  std::uint64_t next_nonce_;
};

}  // namespace orbivel_desktop::transport
