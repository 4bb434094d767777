// What a session sends out: durable events, transient stream chunks, agent-wide notices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace agent_protocol_contracts::rpc {

// One entry of a session's durable event log.
struct Event {
  std::uint64_t seq = 0;  // 1 for a session's first event, one more for each further
  std::string event_id;
  std::string kind;                       // e.g. "app.event"
  std::optional<std::string> command_id;  // present when a command produced the event
  std::string payload;                    // bytes; the format depends on kind
  std::string session_id;
  bool operator==(const Event&) const = default;
};

// Transient output of a running session; never stored.
struct StreamChunk {
  std::string stream_id;
  std::uint64_t seq = 0;  // the chunk's number within its stream
  std::string kind;
  std::string payload;  // bytes
  std::string session_id;
  bool operator==(const StreamChunk&) const = default;
};

struct AgentNotification {
  std::string kind;     // e.g. "adapters.changed"
  std::string payload;  // bytes
  bool operator==(const AgentNotification&) const = default;
};

}  // namespace agent_protocol_contracts::rpc
