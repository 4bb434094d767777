// What the recorder hands out: copies of its records and the results of its queries. Members
// are declared in the order of their JSON form (records_json.hpp); optional members are left
// out of the JSON when absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/kinds.hpp"

namespace diagnostics {

inline constexpr std::size_t kEventCapacity = 10000;
inline constexpr std::size_t kMaxRecordsPerCollection = 500;
inline constexpr std::size_t kMaxEventsPage = 500;

struct Event {
  std::uint64_t seq = 0;
  std::string at;
  EventKind kind = EventKind::ProcessStarted;
  std::optional<std::string> session_id;
  std::optional<std::string> turn_id;
  // For approvals the approval id; for adapter targets the target id.
  std::optional<std::string> request_id;
  std::optional<std::string> diagnostic_id;
  std::optional<std::string> parent_request_id;
  std::optional<State> state;
  std::optional<FailureCode> failure_code;
  std::optional<std::uint64_t> duration_ms;
};

struct SessionRecord {
  std::string session_id;
  State state = State::Starting;
  std::optional<std::string> active_turn_id;
  std::optional<Component> adapter;
  std::optional<std::string> provider_session_id;
  std::string updated_at;
};

// An open bridge request, with its age measured when the copy was made.
struct OperationRecord {
  std::string diagnostic_id;
  std::string session_id;
  std::optional<std::string> provider_session_id;
  std::optional<std::string> turn_id;
  std::string request_id;
  std::optional<std::string> parent_request_id;
  State state = State::Starting;
  std::string created_at;
  std::uint64_t age_ms = 0;
};

// An open approval, with its age measured when the copy was made.
struct ApprovalRecord {
  std::string diagnostic_id;
  std::string session_id;
  std::optional<std::string> turn_id;
  std::string approval_id;
  ApprovalKind kind = ApprovalKind::Other;
  std::string created_at;
  std::uint64_t age_ms = 0;
};

// A debug endpoint that an adapter announced.
struct TargetRecord {
  std::string target_id;
  Component component = Component::Agent;
  std::string base_url;
  State state = State::Ready;
  std::string last_seen_at;
};

struct RecorderStats {
  std::uint64_t event_capacity = kEventCapacity;
  std::uint64_t event_occupancy = 0;
  // Every diagnostic fact lost: evicted events, records refused at a bound, busy writes.
  std::uint64_t dropped_events = 0;
  std::uint64_t session_count = 0;
  std::uint64_t pending_operation_count = 0;
  std::uint64_t pending_approval_count = 0;
};

struct Events {
  std::vector<Event> events;
  std::uint64_t next_after = 0;
  std::uint64_t oldest_available = 0;
  std::uint64_t latest_available = 0;
  // Events newer than the caller's cursor were evicted before it asked.
  bool gap = false;
  bool truncated = false;
};

struct Pending {
  std::vector<ApprovalRecord> approvals;
  std::vector<OperationRecord> operations;
  bool truncated = false;
};

struct Targets {
  std::vector<TargetRecord> targets;
  bool truncated = false;
};

struct Snapshot {
  std::vector<SessionRecord> sessions;
  std::vector<OperationRecord> operations;
  std::vector<ApprovalRecord> approvals;
  bool truncated = false;
  std::uint64_t included_records = 0;
  std::uint64_t total_records = 0;
  RecorderStats recorder;
};

}  // namespace diagnostics
