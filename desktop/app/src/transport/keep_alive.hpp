// Whether the agent at the other end of a socket is still there.
//
// When the agent has sent nothing for half the idle limit it is asked for a sign of life, and
// when it stays silent for the whole limit the socket is taken for dead (a half-open connection
// after sleep or a network change, an agent that stopped), so that the page shows the link lost.
//
// Straight to the agent the question is a websocket ping, and any frame of the agent's counts.
// Behind the relay gateway, which ends the websocket and answers its pings itself, the question
// is a Ping of the agent protocol, once the agent has welcomed the page (nothing answers one
// before), and only the agent's own messages count; the Pongs to these Pings are the shell's and
// never reach the page.
//
// The questions are written by the socket's own coroutine, never by an operation nobody awaits
// (as the websocket's built-in keep-alive does), so that a socket ending mid-question waits for
// the write before its stream goes.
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

class KeepAlive {
 public:
  enum class Peer { agent, agent_behind_gateway };

  KeepAlive(std::chrono::milliseconds idle_limit, Peer peer);

  // A ping, pong or close frame from the other end of the websocket.
  void heard_control_frame();
  // Some bytes of a message: only the agent sends messages, through the gateway too.
  void heard_data();
  // Every whole binary message: true when it answers one of this object's Pings and must be
  // dropped.
  bool heard(std::span<const std::uint8_t> message);

  // Puts one question to the peer: `agent_ping` is the Ping frame to send behind the gateway,
  // and empty when a websocket ping is meant.
  using Ask = std::function<boost::asio::awaitable<void>(std::string agent_ping)>;

  // Asks through `ask` whenever the peer has been silent for half the idle limit, and completes
  // once it has been silent for the whole limit. A question still being written then (behind a
  // connection the peer no longer reads) is cancelled and awaited.
  boost::asio::awaitable<void> run(Ask ask);

 private:
  using Clock = std::chrono::steady_clock;

  bool may_ask() const;
  std::string question();

  std::chrono::milliseconds idle_limit_;
  Peer peer_;
  Clock::time_point last_heard_;
  bool welcomed_ = false;
  // The nonce of the Ping sent since the agent was last heard, until its Pong comes.
  std::optional<std::uint64_t> pending_nonce_;
  std::uint64_t next_nonce_;
};

}  // namespace orbivel_desktop::transport
