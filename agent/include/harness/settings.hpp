// Every limit of the bridge client and the harness pool, with the system's values. Tests shorten
// them; nothing else should.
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
};

}  // namespace orbivel_agent::harness
