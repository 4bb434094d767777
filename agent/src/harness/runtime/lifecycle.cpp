// Watching a runtime from outside, and what a restart left open in the store.
#include <set>

#include "harness/runtime/core.hpp"
#include "harness/runtime/harness_runtime.hpp"
#include "harness/runtime/interaction_items.hpp"
#include "store/harness_sessions.hpp"
#include "store/summary_items.hpp"

namespace orbivel_agent::harness::runtime {

// Takes one lock at a time and frees it at the end of its statement, so no lock order is needed.
// The result is no common snapshot: work may begin in a place already checked.
bool RuntimeCore::has_active_work() const {
  if (active_turn.lock()->has_value()) return true;
  if (!turn_cleanup_items.lock()->empty()) return true;
  if (!pending_approvals.lock()->empty()) return true;
  return !pending_questions.lock()->empty();
}

// Settled does not mean healthy: a health of "lagged" or a closed connection counts as settled
// too.
bool RuntimeCore::bootstrap_settled() const {
  return info.lock()->health != kHealthStarting;
}

// A runtime still starting or with open work is not idle, however long ago its last activity was.
// Otherwise, with activity four minutes ago, a limit of three minutes gives true and one of five
// gives false.
bool RuntimeCore::idle_for(Clock::duration limit) const {
  if (!bootstrap_settled() || has_active_work()) return false;
  return Clock::now() - *last_activity.lock() >= limit;
}

// Closes what a restart left open: turns first, then ended activity, then pending approvals. The
// first failing step returns its error and the later ones do not run.
store::StoreResult<void> recover_interrupted_turn(const store::SqliteStore& store,
                                                  std::string_view session_id) {
  store::SqliteStore log = store;  // a handle on the same connection, for the event log
  auto running = store::unfinished_turn_ids(store, session_id);
  SUPPORT_RETURN_IF_ERROR(running);
  // The set joins the turns found unfinished with the one the session row names as active, so a
  // turn found both ways gets one failed item.
  std::set<std::string> turns(running->begin(), running->end());
  auto row = store::load_harness_session(store, session_id);
  SUPPORT_RETURN_IF_ERROR(row);
  if (*row && (*row)->active_turn_id) turns.insert(*(*row)->active_turn_id);
  for (const auto& turn_id : turns) {
    auto appended = log.append(
        session_id, kItemEventKind,
        item_payload(turn_item(turn_id, ItemStatus::failed, "failed", "agent restarted")),
        std::nullopt);
    SUPPORT_RETURN_IF_ERROR(appended);
  }
  auto repaired = store::repair_ended_activity(store, session_id);
  SUPPORT_RETURN_IF_ERROR(repaired);
  auto approvals = store::pending_approval_items(store, session_id);
  SUPPORT_RETURN_IF_ERROR(approvals);
  for (const auto& approval : *approvals) {
    // An approval still pending is settled as denied.
    auto appended =
        log.append(session_id, kItemEventKind,
                   item_payload(approval_item_settled(approval.id, caps::ApprovalDecision::deny)),
                   std::nullopt);
    SUPPORT_RETURN_IF_ERROR(appended);
  }
  return {};
}

}  // namespace orbivel_agent::harness::runtime
