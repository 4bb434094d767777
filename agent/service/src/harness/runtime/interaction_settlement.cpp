// Settling every open approval and question at once (a turn ended or was cancelled), and the
// periodic retry of terminal items that failed to store.
#include "harness/runtime/core.hpp"
#include "harness/runtime/interaction_items.hpp"

namespace orbivel_agent::harness::runtime {

void RuntimeCore::settle_pending_approvals_with(caps::ApprovalDecision decision) {
  std::map<std::string, ApprovalSender, std::less<>> open;
  // Swapping the map out takes every sender in one step and frees the lock before the store is
  // used. No other path can then answer these entries, and requests registered later land in the
  // fresh map.
  open.swap(*pending_approvals.lock());
  for (auto& [id, reply] : open) {
    if (auto stored = commit_append(approval_item_settled(id, decision))) {
      publish_event(std::move(*stored));
    } else {
      // A failed store does not hold up the adapter: the id is kept for the retry, nothing is
      // published yet, and the decision is still sent below.
      approval_cleanup.lock()->insert(id);
      schedule_cleanup();
    }
    reply.send(decision);  // the waiting task answers the adapter
  }
}

void RuntimeCore::settle_pending_questions() {
  std::map<std::string, QuestionSender, std::less<>> open;
  open.swap(*pending_questions.lock());
  for (auto& [id, reply] : open) {
    if (auto stored = commit_append(question_item_settled(id, {}))) {
      publish_event(std::move(*stored));
    } else {
      question_cleanup.lock()->insert(id);
      schedule_cleanup();
    }
    // An empty list counts as an answer, so the waiting task wakes and replies at once instead of
    // running to its time limit.
    reply.send({});
  }
}

bool RuntimeCore::has_deferred_cleanup() const {
  return !turn_cleanup_items.look()->empty() || !approval_cleanup.look()->empty() ||
         !question_cleanup.look()->empty();
}

void RuntimeCore::retry_terminal_interaction_cleanup() {
  if (!turn_cleanup_items.look()->empty()) {
    // `transition` is taken before `active_turn`, the same order as when a request is admitted;
    // reversing it here could deadlock. The check above avoids taking these locks when nothing
    // waits.
    support::MutexLock transition_guard(transition);
    auto turn = active_turn.lock();
    auto waiting = turn_cleanup_items.lock();
    for (auto it = waiting->begin(); it != waiting->end();) {
      // An item leaves the map only once stored; a failed one stays for the next pass.
      if (auto stored = commit_append(it->second)) {
        publish_event(std::move(*stored));
        it = waiting->erase(it);
      } else {
        ++it;
      }
    }
  }
  std::set<std::string, std::less<>> approvals;
  // The loop walks a private copy, so ids that fail go back to the shared set without being tried
  // again in this pass. From {a, b}, if only b fails, the shared set ends as {b}, plus any id
  // added meanwhile.
  approvals.swap(*approval_cleanup.lock());
  for (const auto& id : approvals) {
    // Whatever the first attempt chose, a late settlement is a denial.
    if (auto stored = commit_append(approval_item_settled(id, caps::ApprovalDecision::deny))) {
      publish_event(std::move(*stored));
    } else {
      approval_cleanup.lock()->insert(id);
    }
  }
  std::set<std::string, std::less<>> questions;
  // Same scheme as for approvals; a late question is settled with no answers.
  questions.swap(*question_cleanup.lock());
  for (const auto& id : questions) {
    if (auto stored = commit_append(question_item_settled(id, {}))) {
      publish_event(std::move(*stored));
    } else {
      question_cleanup.lock()->insert(id);
    }
  }
}

}  // namespace orbivel_agent::harness::runtime
