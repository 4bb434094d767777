// Settling turns: every turn ends with exactly one settled "turn" item and the active turn
// cleared. `transition` makes settlement, the provider start and cancellation exclusive;
// `settled_turns` hands over between a settlement out of band and the turn task's own.
#include "harness/runtime/core.hpp"

namespace orbivel_agent::harness::runtime {
using diagnostics::EventKind;
using diagnostics::State;

namespace {

// False when no turn is running, so callers may dereference the turn once this has returned true.
bool is_active(const std::optional<ActiveTurn>& turn, std::string_view turn_id) {
  return turn && turn->turn_id == turn_id;
}

// Any status other than completed or cancelled counts as Failed.
State state_of(ItemStatus status) {
  if (status == ItemStatus::completed) return State::Ready;
  if (status == ItemStatus::cancelled) return State::Cancelled;
  return State::Failed;
}

}  // namespace

// Both locks are held while the answer is formed, active_turn first and settled_turns inside it,
// the same order as in the settling functions below.
bool RuntimeCore::turn_is_unsettled(std::string_view turn_id) const {
  auto turn = active_turn.lock();
  return is_active(*turn, turn_id) && !settled_turns.lock()->contains(turn_id);
}

// Publishes only what the store accepted, using the stored event.
void RuntimeCore::commit_turn_settlement(const Item& item) {
  if (auto stored = commit_append(item)) {
    publish_event(std::move(*stored));
    return;
  }
  // The deferred clean-up stores it later; the first copy waiting stays.
  turn_cleanup_items.lock()->emplace(item.id, item);
  schedule_cleanup();
}

// A returned watch means nothing has been settled or cleared yet: the caller has to wait on it and
// call again. Nullopt means there is nothing left to do for this turn.
std::optional<DispatchWatch> RuntimeCore::settle_turn_result(const std::string& turn_id,
                                                             const TurnOutcome& outcome,
                                                             bool not_started) {
  // Taken before active_turn, as in the other functions here that take both; a reversed order
  // could deadlock.
  support::MutexLock transition_guard(transition);
  auto turn = active_turn.lock();
  if (!is_active(*turn, turn_id)) {
    // The turn is already gone, so a mark left for it is dropped rather than kept in the set.
    settled_turns.lock()->erase(turn_id);
    return std::nullopt;
  }
  if (auto& cancel = (*turn)->cancel_dispatched; cancel && !cancel->get() && !cancel->closed()) {
    return *cancel;  // a cancel line is still on its way; settle once it is written or dropped
  }
  // A requested cancel counts only if the start request succeeded or the turn never started. With
  // cancel_requested set, an error outcome and not_started false, the turn is recorded as failed;
  // the same error with not_started true is recorded as cancelled.
  const bool cancelled = (*turn)->cancel_requested && (outcome.has_value() || not_started);
  // Erasing the mark also tells whether an out-of-band settlement already wrote the item; if so,
  // no second one is written and only the clearing below remains.
  const bool settled_before = settled_turns.lock()->erase(turn_id) > 0;
  if (!settled_before) {
    Item item = cancelled ? turn_item(turn_id, ItemStatus::cancelled, "cancelled")
                : !outcome
                    ? turn_item(turn_id, ItemStatus::failed, "failed", outcome.error().message)
                    : turn_item(turn_id, ItemStatus::completed, "completed",
                                outcome->has_value() ? std::optional<std::string_view>(**outcome)
                                                     : std::nullopt);
    commit_turn_settlement(item);
    if (!not_started) validate_turn_settle(turn_id);
  }
  settle_pending_approvals_with(caps::ApprovalDecision::deny);
  settle_pending_questions();
  turn->reset();
  touch();
  started_turns.lock()->erase(turn_id);
  // The session state and the turn event differ on success: the session goes back to Ready while
  // the turn is reported as Completed.
  const State state = cancelled ? State::Cancelled : !outcome ? State::Failed : State::Ready;
  diagnostic_session_state(state);
  diagnostic_event(cancelled ? EventKind::Cancelled : EventKind::TurnCompleted, turn_id,
                   std::nullopt,
                   cancelled  ? State::Cancelled
                   : !outcome ? State::Failed
                              : State::Completed);
  return std::nullopt;
}

// Records the given item while the turn's task may still be running. Returns false, changing
// nothing, when the turn is not active or already carries a settled mark.
bool RuntimeCore::settle_turn_out_of_band(const std::string& turn_id, const Item& item) {
  support::MutexLock transition_guard(transition);
  auto turn = active_turn.lock();
  if (!is_active(*turn, turn_id)) return false;
  // The insert is both test and claim: a second call for the same turn finds the mark and stops
  // before storing another item.
  if (!settled_turns.lock()->insert(turn_id).second) return false;
  commit_turn_settlement(item);
  settle_pending_approvals_with(caps::ApprovalDecision::deny);
  settle_pending_questions();
  started_turns.lock()->erase(turn_id);
  validate_turn_settle(turn_id);
  const State state = state_of(item.status);
  diagnostic_session_state(state);
  diagnostic_event(
      item.status == ItemStatus::cancelled ? EventKind::Cancelled : EventKind::TurnCompleted,
      turn_id, std::nullopt, state);
  // The turn stays active: its task (or shutdown) finishes it and finds it settled.
  return true;
}

// Ends the active turn as failed without waiting for a cancel signal, unlike settle_turn_result.
// If the turn was already settled out of band, its item stands, the message is dropped and only
// the turn's state is cleared.
void RuntimeCore::fail_turn(const std::string& turn_id, std::string_view message) {
  support::MutexLock transition_guard(transition);
  auto turn = active_turn.lock();
  if (!is_active(*turn, turn_id)) return;
  if (settled_turns.lock()->erase(turn_id) == 0) {
    commit_turn_settlement(turn_item(turn_id, ItemStatus::failed, "failed", message));
    settle_pending_approvals_with(caps::ApprovalDecision::deny);
    settle_pending_questions();
    turn->reset();
    touch();
    started_turns.lock()->erase(turn_id);
    validate_turn_settle(turn_id);
    diagnostic_session_state(State::Failed);
    diagnostic_event(EventKind::TurnCompleted, turn_id, std::nullopt, State::Failed,
                     diagnostics::FailureCode::ProviderUnavailable);
    return;
  }
  turn->reset();
  touch();
  started_turns.lock()->erase(turn_id);
}

// Writes no item and reports nothing; it only clears the state of a turn whose settlement was
// already committed. For a turn that is no longer active it does nothing, so serve can call it
// whenever turn_is_unsettled returned false.
void RuntimeCore::finish_settled_turn(const std::string& turn_id) {
  auto turn = active_turn.lock();
  if (!is_active(*turn, turn_id)) return;
  settled_turns.lock()->erase(turn_id);
  turn->reset();
  touch();
  started_turns.lock()->erase(turn_id);
}

}  // namespace orbivel_agent::harness::runtime
