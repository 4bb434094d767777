/*
 * Decides what a session's metadata allows and converts it for clients. Visibility combines the
 * workspace test, expiry and trash state, while lifecycle_error turns trash and expiry into a
 * refusal from which role_for picks a role. project joins the metadata with the store's latest
 * cursor into an internal summary, and wire_summary copies such a summary into the RPC type.
 */
#include "agent_protocol_core/multi/hub/summary.hpp"

#include <algorithm>

#include "agent_protocol_core/multi/hub/registry.hpp"
#include "agent_protocol_core/protocol/error.hpp"

namespace agent_protocol_core::multi::hub {

namespace rpc = agent_protocol_contracts::rpc;

SummaryMeta::SummaryMeta(std::string_view workspace_id_in, std::string_view harness_in,
                         std::string_view title_in)
    : workspace_id(workspace_id_in), harness(harness_in), title(title_in) {}

bool workspace_admits(const ListFilter& filter, const SummaryMeta& meta) {
  // An empty workspace list means no restriction, so it admits a session from any workspace.
  return filter.workspace_ids.empty() ||
         std::find(filter.workspace_ids.begin(), filter.workspace_ids.end(), meta.workspace_id) !=
             filter.workspace_ids.end();
}

bool is_expired(const SummaryMeta& meta, std::uint64_t now) {
  // The bound is inclusive: with purge_after 100, a session is still live at 99 and expired at
  // 100. Without purge_after it never expires.
  return meta.purge_after.has_value() && now >= *meta.purge_after;
}

bool is_visible(const SummaryMeta& meta, const ListFilter& filter, std::uint64_t now) {
  if (!workspace_admits(filter, meta)) return false;
  // Expiry is tested before trash, so include_trashed cannot bring back an expired session.
  if (is_expired(meta, now)) return false;
  return !meta.trashed_at.has_value() || filter.include_trashed;
}

std::optional<rpc::Error> lifecycle_error(const SummaryMeta& meta, std::uint64_t now) {
  // Trash decides first: a session that is not trashed gets no error here, even when purge_after
  // has passed.
  if (!meta.trashed_at) return std::nullopt;
  if (is_expired(meta, now)) {
    return protocol::error::rejected("session.expired", "session retention has expired");
  }
  return protocol::error::rejected("session.trashed", "session is in Trash and is read-only");
}

std::string_view role_for(const std::optional<rpc::Error>& error) {
  return error ? kRoleViewer : kRoleController;
}

rpc::SessionStatus wire_status(SummaryStatus status) {
  switch (status) {
    case SummaryStatus::Idle:
      return rpc::SessionStatus::Idle;
    case SummaryStatus::Running:
      return rpc::SessionStatus::Running;
    case SummaryStatus::AwaitingInput:
      return rpc::SessionStatus::AwaitingInput;
    case SummaryStatus::Error:
      return rpc::SessionStatus::Error;
  }
  // Reached only by a value outside the enumerators above, which is reported as idle.
  return rpc::SessionStatus::Idle;
}

rpc::SessionSummary wire_summary(const summary::SessionSummary& s) {
  rpc::SessionSummary w;
  w.session_id = s.session_id;
  w.workspace_id = s.workspace_id;
  w.harness = s.harness;
  w.title = s.title;
  w.status = wire_status(s.status);
  w.active_turn_id = s.active_turn_id;
  if (s.pending_interaction) {
    w.pending_interaction =
        rpc::PendingInteraction{s.pending_interaction->kind, s.pending_interaction->interaction_id};
  }
  w.role = s.role;
  w.latest_seq = s.latest_seq;
  w.last_activity_at = s.last_activity_at;
  w.trashed_at = s.trashed_at;
  w.purge_after = s.purge_after;
  w.latest_attention_seq = s.latest_attention_seq;
  w.last_read_seq = s.last_read_seq;
  return w;
}

}  // namespace agent_protocol_core::multi::hub

namespace agent_protocol_core::multi::summary {

SessionSummary project(hub::SessionRegistry& registry, std::string_view session_id,
                       const hub::SummaryMeta& meta, std::string_view role) {
  SessionSummary s;
  // The session must have a state in the registry, since the result is dereferenced at once.
  auto latest = registry.state(session_id)->store().latest_cursor(session_id);
  s.latest_seq = latest ? *latest : 0;
  s.session_id = std::string(session_id);
  s.workspace_id = meta.workspace_id;
  s.harness = meta.harness;
  s.title = meta.title;
  s.status = meta.status;
  s.active_turn_id = meta.active_turn_id;
  s.pending_interaction = meta.pending_interaction;
  s.role = std::string(role);
  s.last_activity_at = meta.last_activity_at;
  s.trashed_at = meta.trashed_at;
  s.purge_after = meta.purge_after;
  s.latest_attention_seq = meta.latest_attention_seq;
  s.last_read_seq = meta.last_read_seq;
  return s;
}

}  // namespace agent_protocol_core::multi::summary
