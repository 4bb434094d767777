// What one envelope from the agent changed, as SessionManager::on_envelope reports it: exactly
// one of seventeen alternatives. Those that carry a message carry it whole, as received.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "agent_protocol_contracts/rpc/envelope.hpp"
#include "agent_protocol_core/history/records.hpp"

namespace agent_protocol_core::multi::manager {

namespace manager_event {

// A Welcome was applied.
struct Welcome {
  bool operator==(const Welcome&) const = default;
};
// An agent notification arrived (after the discovery cache has seen it).
struct AgentNotification {
  std::string kind;
  std::string payload;  // bytes
  bool operator==(const AgentNotification&) const = default;
};
// The sessions list of the list subscription was applied whole.
struct SummarySnapshot {
  std::uint64_t revision = 0;
  bool operator==(const SummarySnapshot&) const = default;
};
// A list change was applied in revision order.
struct SummaryChanged {
  std::uint64_t revision = 0;
  bool operator==(const SummaryChanged&) const = default;
};
// A list change skipped revisions; it was applied all the same.
struct SummaryResync {
  bool operator==(const SummaryResync&) const = default;
};
// A session's events have a gap the events at hand cannot close: subscribe again with `cursor`
// (the session view's cursor) to get the events after it.
struct ReplayRequired {
  std::string session_id;
  std::uint64_t cursor = 0;
  bool operator==(const ReplayRequired&) const = default;
};
struct SummaryRemoved {
  std::string session_id;
  bool operator==(const SummaryRemoved&) const = default;
};
struct RoleChanged {
  std::string session_id;
  std::string role;
  bool operator==(const RoleChanged&) const = default;
};
// A resume of a session subscription was applied and nothing is missing.
struct Transcript {
  std::string session_id;
  bool operator==(const Transcript&) const = default;
};
// The session's history window was installed or grew, or a stale history reply was dropped.
struct History {
  std::string session_id;
  bool operator==(const History&) const = default;
};
// A history snapshot or history reply cannot be used; nothing changed.
struct HistoryFailed {
  std::string session_id;
  std::string message;
  bool operator==(const HistoryFailed&) const = default;
};
struct HistoryDetail {
  history::DetailChunk chunk;
  bool operator==(const HistoryDetail&) const = default;
};
// The next event of a session, in order.
struct Event {
  agent_protocol_contracts::rpc::Event event;
  bool operator==(const Event&) const = default;
};
struct StreamChunk {
  agent_protocol_contracts::rpc::StreamChunk chunk;
  bool operator==(const StreamChunk&) const = default;
};
struct CommandAck {
  agent_protocol_contracts::rpc::CommandAck ack;
  bool operator==(const CommandAck&) const = default;
};
struct Unsubscribed {
  std::string subscription_id;
  bool operator==(const Unsubscribed&) const = default;
};
// Nothing the caller needs to hear about.
struct Ignored {
  bool operator==(const Ignored&) const = default;
};

}  // namespace manager_event

using ManagerEvent =
    std::variant<manager_event::Welcome, manager_event::AgentNotification,
                 manager_event::SummarySnapshot, manager_event::SummaryChanged,
                 manager_event::SummaryResync, manager_event::ReplayRequired,
                 manager_event::SummaryRemoved, manager_event::RoleChanged,
                 manager_event::Transcript, manager_event::History, manager_event::HistoryFailed,
                 manager_event::HistoryDetail, manager_event::Event, manager_event::StreamChunk,
                 manager_event::CommandAck, manager_event::Unsubscribed, manager_event::Ignored>;

// The alternative's name ("Welcome", ..., "Ignored"), for logs and the WebAssembly module.
const char* name(const ManagerEvent& event);

}  // namespace agent_protocol_core::multi::manager
