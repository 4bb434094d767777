// Every limit of the bridge client, the harness pool and the session runtimes, with the system's
// values. Tests shorten them; nothing else should.
#pragma once

#include <chrono>
#include <cstddef>

#include "adapter_protocol/framing.hpp"

namespace orbivel_agent::harness {

struct HarnessSettings {
  // Writing one frame, including the wait for the write permit.
  std::chrono::steady_clock::duration write_limit = std::chrono::seconds(5);
  // Shutdown: the reply to "shutdown", then (counted afresh) the child's exit.
  std::chrono::steady_clock::duration shutdown_limit = std::chrono::seconds(5);
  // How long a pooled adapter may stay without owners before the reaper stops it.
  std::chrono::steady_clock::duration pool_idle_limit = std::chrono::seconds(60);

  // A line in either direction must stay below this many bytes (an incoming line of exactly
  // this many is still read).
  std::size_t line_limit = adapter_protocol::framing::kBridgeLineLimit;
  std::size_t stdout_buffer = 8192;
  std::size_t stderr_line_limit = 1024;
  std::size_t stderr_chunk = 2048;
  std::size_t notification_capacity = 1024;

  // --- session runtime ---
  // Envelopes a runtime's broadcast holds for a receiver that has not read them yet.
  std::size_t runtime_broadcast_capacity = 1024;
  // How often terminal items that failed to store are tried again (first one period after the
  // first of them was left).
  std::chrono::steady_clock::duration cleanup_interval = std::chrono::milliseconds(250);
  // How long a question waits for an answer before it settles without one.
  std::chrono::steady_clock::duration question_limit = std::chrono::seconds(300);
  // The pause between tries to store a question that timed out.
  std::chrono::steady_clock::duration question_retry = std::chrono::milliseconds(250);
  // Text streamed into one item is kept up to this many bytes until the item settles (frames
  // still flow past it), for at most this many items at once (the oldest is forgotten first).
  std::size_t streamed_text_limit = 4'194'304;
  std::size_t streamed_items_limit = 256;
};

}  // namespace orbivel_agent::harness
