// Registering sessions, moving them into and out of Trash, the pending mark, and removal.
#include <algorithm>

#include "hub_state.hpp"

namespace agent_protocol_core::multi::hub {

namespace rpc = agent_protocol_contracts::rpc;

// Registering a known id replaces its whole summary, trash times included. The lock is released
// first because fanout_summary takes it again.
void SessionHub::register_session(std::string_view session_id, SummaryMeta meta) {
  {
    support::MutexLock lock(state_->summaries_mutex);
    state_->summaries.insert_or_assign(std::string(session_id), std::move(meta));
  }
  fanout_summary(session_id);
}

// Passing no trashed_at takes the session out of Trash. Lists hear of the change before the role
// notice goes out.
void SessionHub::set_lifecycle(std::string_view session_id, std::optional<std::uint64_t> trashed_at,
                               std::optional<std::uint64_t> purge_after) {
  {
    support::MutexLock lock(state_->summaries_mutex);
    auto it = state_->summaries.find(session_id);
    if (it == state_->summaries.end()) return;
    SummaryMeta& meta = it->second;
    meta.trashed_at = trashed_at;
    meta.purge_after = purge_after;
    // Entering Trash ends whatever the summary showed as running. Restoring does not bring the
    // turn or the interaction back; they return only with a later update.
    if (meta.trashed_at) {
      meta.status = SummaryStatus::Idle;
      meta.active_turn_id.reset();
      meta.pending_interaction.reset();
    }
  }
  fanout_summary(session_id);
  fanout_role(session_id);
}

// on_command holds lifecycle_mutex while it serves a command, so marking a session waits for the
// command in progress. After this returns, later commands for the session find the mark. Marks are
// not counted: one call with false clears any number with true.
void SessionHub::set_lifecycle_pending(std::string_view session_id, bool pending) {
  support::MutexLock lock(state_->lifecycle_mutex);
  if (pending) {
    state_->lifecycle_pending.emplace(session_id);
  } else if (auto it = state_->lifecycle_pending.find(session_id);
             it != state_->lifecycle_pending.end()) {
    state_->lifecycle_pending.erase(it);
  }
}

void SessionHub::remove_session(std::string_view session_id) {
  set_lifecycle_pending(session_id, false);

  std::optional<SummaryMeta> removed;
  {
    support::MutexLock lock(state_->summaries_mutex);
    auto it = state_->summaries.find(session_id);
    if (it == state_->summaries.end()) return;
    // The meta is kept after the entry is erased, because list_targets needs it to find the lists
    // that showed the session. From the erase on, has_session is false and new publishes and
    // commands stop at that check.
    removed = std::move(it->second);
    state_->summaries.erase(it);
  }

  std::vector<std::string> followers;
  std::vector<ListTarget> targets;
  {
    support::MutexLock lock(state_->subscriptions_mutex);
    followers = state_->subscriptions.followers(session_id);
  }
  {
    support::MutexLock lock(state_->subscriptions_mutex);
    targets = state_->subscriptions.list_targets(*removed);
  }

  std::vector<std::string> told;
  for (const auto& target : targets) {
    // A connection with two matching lists gets two notices, each with the revision of its own
    // list. Its key then stands twice in told, which the binary search tolerates.
    const std::uint64_t revision = bump_revision(target.connection_key, target.subscription_id);
    told.push_back(target.connection_key);
    enqueue(target.connection_key, session_id,
            envelope_of(rpc::SessionSummaryRemoved{revision, std::string(session_id)}));
  }
  // Connections that only follow the transcript hear of it once, without a list revision.
  std::sort(told.begin(), told.end());
  for (const auto& key : followers) {
    if (std::binary_search(told.begin(), told.end(), key)) continue;
    // Revision 0 sets this apart from a list notice, as bump_revision starts at 1.
    enqueue(key, session_id, envelope_of(rpc::SessionSummaryRemoved{0, std::string(session_id)}));
  }

  state_->registry.remove(session_id);
  {
    support::MutexLock lock(state_->subscriptions_mutex);
    // Followers go before the queues are cleaned, so that events are no longer addressed to them
    // through transcript_devices.
    state_->subscriptions.remove_followers_of(session_id);
  }
  support::MutexLock lock(state_->outbound_mutex);
  for (auto& entry : state_->outbound) entry.second.drop_events(session_id);
  for (auto& [key, marks] : state_->catch_ups) {
    auto mark = marks.sessions.find(session_id);
    if (mark == marks.sessions.end()) continue;
    // marks.running counts sessions, not catch-ups: a session with two catch-ups running still
    // counts as one, so each total drops by one. A later end_catch_up finds no mark and returns
    // without lowering them again.
    if (mark->second.running > 0) {
      --marks.running;
      --state_->catch_ups_running;
    }
    marks.sessions.erase(mark);
  }
}

std::optional<SummaryStatus> SessionHub::session_status(std::string_view session_id) {
  support::MutexLock lock(state_->summaries_mutex);
  auto it = state_->summaries.find(session_id);
  if (it == state_->summaries.end()) return std::nullopt;
  return it->second.status;
}

}  // namespace agent_protocol_core::multi::hub
