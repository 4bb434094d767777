// A session's summary as the hub keeps it, its projection to the wire, and the rules every hub
// path derives from it: whether a list subscription sees the session, whether the session
// refuses work (in Trash or expired) and which role a connection has in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_protocol_contracts/rpc/errors.hpp"
#include "agent_protocol_contracts/rpc/session_list.hpp"

namespace agent_protocol_core::multi::hub {

class SessionRegistry;

enum class SummaryStatus { Idle, Running, AwaitingInput, Error };

struct PendingInteractionMeta {
  std::string kind;  // "approval" or "question"
  std::string interaction_id;
  bool operator==(const PendingInteractionMeta&) const = default;
};

// The hub's summary source of one session, made and changed by the coordinator. `trashed_at`
// and `purge_after` (Unix seconds) are set together or cleared together.
struct SummaryMeta {
  SummaryMeta() = default;
  // Status Idle, no turn, no pending interaction, zero activity, not in Trash.
  SummaryMeta(std::string_view workspace_id, std::string_view harness, std::string_view title);

  std::string workspace_id;
  std::string harness;
  std::string title;
  SummaryStatus status = SummaryStatus::Idle;
  std::optional<std::string> active_turn_id;
  std::optional<PendingInteractionMeta> pending_interaction;
  std::uint64_t last_activity_at = 0;
  std::uint64_t latest_attention_seq = 0;
  std::uint64_t last_read_seq = 0;
  std::optional<std::uint64_t> trashed_at;
  std::optional<std::uint64_t> purge_after;
  bool operator==(const SummaryMeta&) const = default;
};

inline constexpr std::string_view kRoleController = "controller";
inline constexpr std::string_view kRoleViewer = "viewer";

// The filter of a list subscription.
struct ListFilter {
  std::vector<std::string> workspace_ids;  // empty: every workspace
  bool include_trashed = false;
  bool operator==(const ListFilter&) const = default;
};

// Visibility test 1: an empty list admits every workspace, else one entry must match exactly.
bool workspace_admits(const ListFilter& filter, const SummaryMeta& meta);
// Visibility test 2: purge_after present and reached.
bool is_expired(const SummaryMeta& meta, std::uint64_t now);
// All three tests: workspace, never when expired, Trash only with include_trashed.
bool is_visible(const SummaryMeta& meta, const ListFilter& filter, std::uint64_t now);

// None for a live session; "session.expired" once purge_after is reached, else
// "session.trashed", both built with the `rejected` error builder.
std::optional<agent_protocol_contracts::rpc::Error> lifecycle_error(const SummaryMeta& meta,
                                                                    std::uint64_t now);

// "viewer" for a session with a lifecycle error, else "controller".
std::string_view role_for(const std::optional<agent_protocol_contracts::rpc::Error>& error);

agent_protocol_contracts::rpc::SessionStatus wire_status(SummaryStatus status);

}  // namespace agent_protocol_core::multi::hub

namespace agent_protocol_core::multi::summary {

using PendingInteraction = hub::PendingInteractionMeta;

// The projected record: the wire summary's fields with the status still a summary status.
struct SessionSummary {
  std::string session_id;
  std::string workspace_id;
  std::string harness;
  std::string title;
  hub::SummaryStatus status = hub::SummaryStatus::Idle;
  std::optional<std::string> active_turn_id;
  std::optional<PendingInteraction> pending_interaction;
  std::string role;
  std::uint64_t latest_seq = 0;
  std::uint64_t last_activity_at = 0;
  std::optional<std::uint64_t> trashed_at;
  std::optional<std::uint64_t> purge_after;
  std::uint64_t latest_attention_seq = 0;
  std::uint64_t last_read_seq = 0;
  bool operator==(const SessionSummary&) const = default;
};

// Reads the session's latest seq from the store (0 when the store fails; it never fails) and
// copies the rest from `meta`. Called with no hub lock held.
SessionSummary project(hub::SessionRegistry& registry, std::string_view session_id,
                       const hub::SummaryMeta& meta, std::string_view role);

}  // namespace agent_protocol_core::multi::summary

namespace agent_protocol_core::multi::hub {

agent_protocol_contracts::rpc::SessionSummary wire_summary(const summary::SessionSummary& summary);

}  // namespace agent_protocol_core::multi::hub
