// The limits and deadlines of one agent-protocol websocket, with the system's defaults; tests
// shorten them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace orbivel_agent::lan {

struct ConnectionSettings {
  using Duration = std::chrono::steady_clock::duration;

  // The websocket handshake, and the closing handshake in Beast's own bookkeeping.
  Duration handshake_timeout = std::chrono::seconds(10);
  // A socket that has not been welcomed by then, counted from the start of the connection, is
  // dropped (unless its opening says otherwise). Until a Hello is admitted any host on the network
  // may hold the socket, and with it one of the listener's shared permits.
  Duration admission_deadline = std::chrono::seconds(10);
  // How long a close frame waits for the peer's answer before the transport is cut.
  Duration close_grace = std::chrono::seconds(1);
  // A socket closed in the middle of a peer's frame (one over a limit) reads and drops the rest
  // of that frame, for at most this long and this many bytes, before the transport is cut: a
  // peer that writes its whole frame before it reads then finds the close frame, where cutting
  // at once would reset the connection under it.
  Duration close_drain = std::chrono::seconds(5);
  std::size_t close_drain_bytes = 32 * 1024 * 1024;

  // Before admission a socket may only send what a Hello needs.
  std::size_t max_message_before_admission = 64 * 1024;
  std::size_t max_message = 64 * 1024 * 1024;
  // Any single frame, whatever the message limit (at least 64 KiB).
  std::size_t max_frame = 16 * 1024 * 1024;
  std::size_t write_buffer = 128 * 1024;
};

// How the opening of one socket is bounded by the one who accepted it: the moment by which its
// Hello must have been welcomed (the socket is dropped then), and what to give back once it has
// been, called at most once. What `welcomed` holds is released when the connection ends anyway.
struct Opening {
  std::chrono::steady_clock::time_point deadline;
  std::function<void()> welcomed;
};

}  // namespace orbivel_agent::lan
