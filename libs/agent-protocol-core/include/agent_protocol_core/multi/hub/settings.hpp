// The hub's limits and clock, with the system's defaults; tests shorten or replace them.
#pragma once

#include <cstddef>

#include "agent_protocol_core/multi/hub/clock.hpp"

namespace agent_protocol_core::multi::hub {

struct HubSettings {
  // Bound of one connection's outbound queue, in encoded envelope bytes and in envelopes.
  // Reaching either drops what is queued and marks the connection overflowed, so its transport
  // closes it; the device then resumes from its cursor and loses nothing durable. 16 MiB holds
  // a 4 MiB item (the largest bridge line) three times over beside a full catch-up's worth of
  // events (1 MiB, or one oversize event); 16384 envelopes hold a bulk Trash of thousands of
  // sessions (a summary and a role notice each).
  std::size_t max_queued_bytes = 16 * 1024 * 1024;
  std::size_t max_queued_envelopes = 16384;

  Clock clock = now_unix_seconds;
};

}  // namespace agent_protocol_core::multi::hub
