// The list view of sessions and the notices that keep a subscribed list current.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace agent_protocol_contracts::rpc {

enum class SessionStatus : std::int32_t {
  Unspecified = 0,
  Idle = 1,
  Running = 2,
  AwaitingInput = 3,
  Error = 4,
};

// The approval or question waiting for the user.
struct PendingInteraction {
  std::string kind;
  std::string interaction_id;
  bool operator==(const PendingInteraction&) const = default;
};

struct SessionSummary {
  std::string session_id;
  std::string workspace_id;
  std::string harness;
  std::string title;
  SessionStatus status = SessionStatus::Unspecified;
  std::optional<std::string> active_turn_id;
  std::optional<PendingInteraction> pending_interaction;
  std::string role;  // "controller" or "viewer"
  std::uint64_t latest_seq = 0;
  std::uint64_t last_activity_at = 0;        // Unix seconds
  std::optional<std::uint64_t> trashed_at;   // Unix seconds; absent when not in the trash
  std::optional<std::uint64_t> purge_after;  // Unix seconds; expired from then on
  std::uint64_t latest_attention_seq = 0;
  std::uint64_t last_read_seq = 0;
  bool operator==(const SessionSummary&) const = default;
};

struct SessionList {
  std::vector<SessionSummary> sessions;
  std::uint64_t revision = 0;
  bool operator==(const SessionList&) const = default;
};

struct SessionSummaryChanged {
  std::uint64_t revision = 0;  // the list's revision after this change
  std::optional<SessionSummary> summary;
  bool operator==(const SessionSummaryChanged&) const = default;
};

struct SessionSummaryRemoved {
  std::uint64_t revision = 0;
  std::string session_id;
  bool operator==(const SessionSummaryRemoved&) const = default;
};

struct SessionRoleChanged {
  std::string session_id;
  std::string role;  // "controller" or "viewer"
  bool operator==(const SessionRoleChanged&) const = default;
};

}  // namespace agent_protocol_contracts::rpc
