// Watching a runtime from outside, and what a restart left open in the store.
#include <set>

#include "harness/runtime/core.hpp"
#include "harness/runtime/harness_runtime.hpp"
#include "harness/runtime/interaction_items.hpp"
#include "store/harness_sessions.hpp"
#include "store/summary_items.hpp"
#include "support/async/timeout.hpp"

namespace orbivel_agent::harness::runtime {
namespace asio = boost::asio;

bool RuntimeCore::has_active_work() const {
  if (active_turn.look()->has_value()) return true;
  if (!turn_cleanup_items.look()->empty()) return true;
  if (!pending_approvals.look()->empty()) return true;
  return !pending_questions.look()->empty();
}

bool RuntimeCore::bootstrap_settled() const {
  return info.lock()->health != kHealthStarting;
}

bool RuntimeCore::idle_for(Clock::duration limit) const {
  if (!bootstrap_settled() || has_active_work()) return false;
  return Clock::now() - *last_activity.lock() >= limit;
}

namespace {

constexpr std::string_view kStopTimedOut = "session did not stop before the 30-second timeout";

}  // namespace

support::Expected<void, Error> RuntimeCore::begin_stop() {
  std::optional<std::string> turn_id;
  std::optional<DispatchWatch> start_dispatched;
  {
    // The open interactions are settled in the store before their waiters are told, so none
    // stays "pending" in history when the session goes.
    support::MutexLock transition_guard(transition);
    {
      auto turn = active_turn.lock();
      if (*turn) {
        (*turn)->cancel_requested = true;
        turn_id = (*turn)->turn_id;
        start_dispatched = (*turn)->start_dispatched;
      }
    }
    settle_pending_approvals_with(caps::ApprovalDecision::cancel_turn);
    settle_pending_questions();
  }
  if (turn_id && !send_request(CancelTurn{*turn_id, provider_session_id.copy(),
                                          std::move(start_dispatched), std::nullopt})) {
    return support::unexpected(std::string("session runtime is unavailable"));
  }
  return {};
}

support::Expected<void, Error> RuntimeCore::stop_for_trash(Clock::duration limit) {
  // Waiting here would hold up the very tasks that have to finish for the stop to succeed.
  if (on_runtime_thread()) {
    return support::unexpected(
        std::string("cannot synchronously stop a session on a single-thread runtime"));
  }
  auto begun = begin_stop();
  SUPPORT_RETURN_IF_ERROR(begun);
  // Woken by every change of the work, so the stop returns as soon as the last of it ends.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const std::uint64_t seen = work_changes.version();
    if (!has_active_work()) return {};
    if (!work_changes.wait_after(seen, deadline) && has_active_work()) {
      return support::unexpected(std::string(kStopTimedOut));
    }
  }
}

asio::awaitable<support::Expected<void, Error>> RuntimeCore::stop_for_trash_async(
    Clock::duration limit) {
  auto begun = co_await blocking([&] { return begin_stop(); });
  SUPPORT_CO_RETURN_IF_ERROR(begun);
  // Subscribed before the first look, so no change after it is missed.
  auto changes = work_changes.subscribe();
  const auto deadline = Clock::now() + limit;
  while (has_active_work()) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return support::unexpected(std::string(kStopTimedOut));
    auto changed = co_await support::async::with_timeout(changes.changed(), left);
    if (changed && !*changed) {
      co_return support::unexpected(std::string(kStopTimedOut));  // the wait itself was cancelled
    }
  }
  co_return support::Expected<void, Error>{};
}

void RuntimeCore::settle_for_shutdown(std::string_view reason) {
  std::optional<std::string> turn_id;
  if (auto turn = active_turn.lock(); *turn) turn_id = (*turn)->turn_id;
  if (!turn_id) {
    support::MutexLock transition_guard(transition);
    settle_pending_approvals_with(caps::ApprovalDecision::deny);
    settle_pending_questions();
    return;
  }
  (void)settle_turn_out_of_band(*turn_id,
                                turn_item(*turn_id, ItemStatus::cancelled, "cancelled", reason));
  finish_settled_turn(*turn_id);
}

void RuntimeCore::handle_bridge_disconnect() {
  set_health(std::string(kConnectionClosed));
  std::optional<std::string> turn_id;
  if (auto turn = active_turn.lock(); *turn) turn_id = (*turn)->turn_id;
  if (!turn_id) return;
  fail_turn(*turn_id, kConnectionClosed);
  finish_settled_turn(*turn_id);
}

store::StoreResult<void> recover_interrupted_turn(const store::SqliteStore& store,
                                                  std::string_view session_id) {
  store::SqliteStore log = store;  // a handle on the same connection, for the event log
  auto running = store::unfinished_turn_ids(store, session_id);
  SUPPORT_RETURN_IF_ERROR(running);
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
    auto appended =
        log.append(session_id, kItemEventKind,
                   item_payload(approval_item_settled(approval.id, caps::ApprovalDecision::deny)),
                   std::nullopt);
    SUPPORT_RETURN_IF_ERROR(appended);
  }
  // A question left pending by the crash would otherwise wait for ever in every first page.
  auto questions = store::pending_question_items(store, session_id);
  SUPPORT_RETURN_IF_ERROR(questions);
  for (const auto& question : *questions) {
    auto appended = log.append(session_id, kItemEventKind,
                               item_payload(question_item_settled(question.id, {})), std::nullopt);
    SUPPORT_RETURN_IF_ERROR(appended);
  }
  return {};
}

}  // namespace orbivel_agent::harness::runtime
