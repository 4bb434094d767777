// The catch-up a session subscription starts with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent_protocol_contracts/rpc/session_output.hpp"

namespace agent_protocol_contracts::rpc {

// Same fields as Delta; the agent never sends it.
struct Snapshot {
  std::uint64_t cursor = 0;
  std::vector<Event> events;
  bool operator==(const Snapshot&) const = default;
};

// The events after the client's cursor, in seq order; cursor is the newest seq at resume time.
struct Delta {
  std::uint64_t cursor = 0;
  std::vector<Event> events;
  bool operator==(const Delta&) const = default;
};

struct HistorySnapshot {
  std::string page;  // bytes: the UTF-8 JSON text of a history page
  bool operator==(const HistorySnapshot&) const = default;
};

namespace session_resume {
// Oneof `body`: snapshot = 1, delta = 2, history = 4 (3 is not used).
using Body = std::variant<Snapshot, Delta, HistorySnapshot>;
}  // namespace session_resume

struct SessionResume {
  std::optional<session_resume::Body> body;
  bool operator==(const SessionResume&) const = default;
};

}  // namespace agent_protocol_contracts::rpc
