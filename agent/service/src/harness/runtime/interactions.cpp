// An adapter's approval and question requests: admitted for the running turn, stored pending,
// answered by a client (or settled when the turn ends), and replied to the adapter once.
#include "harness/runtime/core.hpp"
#include "harness/runtime/interaction_items.hpp"
#include "harness/runtime/reading.hpp"
#include "support/async/timeout.hpp"

namespace orbivel_agent::harness::runtime {
namespace asio = boost::asio;
namespace json = support::json;
using caps::ApprovalDecision;

namespace {

json::Value decision_reply(ApprovalDecision decision) {
  return json::Object{{"decision", std::string(decision_text(decision))}};
}

json::Value answers_reply(const std::vector<std::string>& answers) {
  json::Array list;
  for (const auto& a : answers) list.push_back(a);
  return json::Object{{"answers", std::move(list)}};
}

}  // namespace

// Under `transition`: a turn that is active, not cancelling and not settled.
static bool turn_accepts_interactions(RuntimeCore& core, std::string_view turn_id) {
  // The null test comes first, so the later reads of the turn are valid. `active_turn` stays
  // locked while `settled_turns` is taken, so code needing both must lock them in this order.
  auto turn = core.active_turn.lock();
  return *turn && (*turn)->turn_id == turn_id && !(*turn)->cancel_requested &&
         !core.settled_turns.lock()->contains(turn_id);
}

// Runs one approval from admission to reply: register and store it, wait for a decision, answer
// the adapter. The parameters are by value because the coroutine frame must own them across its
// waits.
static asio::awaitable<void> handle_approval(std::shared_ptr<RuntimeCore> self,
                                             std::shared_ptr<BridgeClient> client,
                                             std::string request_id,
                                             caps::RequestApprovalParams params) {
  const std::string item_id = approval_item_id(params);
  auto admitted = co_await self->blocking(
      [&]() -> std::optional<support::async::OneshotReceiver<ApprovalDecision>> {
        // Held over the turn check, the registration and the store, so that a change of turn made
        // under `transition` cannot fall between them.
        support::MutexLock transition_guard(self->transition);
        if (!turn_accepts_interactions(*self, params.turn_id)) return std::nullopt;
        // The sender is registered before the pending item is stored and published, so whoever
        // reacts to the event already finds an entry to answer.
        auto [sender, receiver] = support::async::make_oneshot<ApprovalDecision>();
        (*self->pending_approvals.lock())[item_id] =
            std::move(sender);  // a repeat id closes the old
        auto stored = self->commit_append(approval_item_pending(item_id, params));
        if (!stored) {
          // Without a stored item no client could see the request, so its entry is withdrawn and
          // the request is refused.
          self->pending_approvals.lock()->erase(item_id);
          return std::nullopt;
        }
        self->publish_event(std::move(*stored));
        return std::move(receiver);
      });
  if (!admitted) {
    ApprovalDecision refusal = ApprovalDecision::deny;
    {
      // The adapter is told cancel_turn only if this very turn is being cancelled; another turn, a
      // settled one or a failed store gives deny. The inner block releases the lock before the
      // co_await, since a mutex must not be held across a suspension.
      auto turn = self->active_turn.lock();
      if (*turn && (*turn)->turn_id == params.turn_id && (*turn)->cancel_requested) {
        refusal = ApprovalDecision::cancel_turn;
      }
    }
    (void)co_await client->respond(request_id, decision_reply(refusal));
    co_return;
  }
  std::optional<diagnostics::ApprovalHandle> record;
  if (self->diagnostics) {
    record = self->diagnostics->approval_requested(self->session_id, params.turn_id, item_id,
                                                   diagnostics::ApprovalKind::ToolExecution);
  }
  // Empty when the sender was destroyed without sending, which is what replacing the map entry
  // does.
  auto decision = co_await admitted->receive();
  if (decision) {
    // settle_pending_approvals_with commits or queues the settled item before it sends, so only
    // the adapter's reply is left to do here.
    auto sent = co_await client->respond(request_id, decision_reply(*decision));
    if (self->diagnostics && record) {
      if (sent) {
        self->diagnostics->approval_resolved(*record);
      } else {
        self->diagnostics->approval_failed(*record, diagnostics::FailureCode::BridgeDisconnected);
      }
    }
    co_return;
  }
  // Closed without a decision (a later request took its id): settle it as denied.
  co_await self->blocking([&] {
    support::MutexLock transition_guard(self->transition);
    auto pending = self->pending_approvals.lock();
    // No entry means that another path has taken over the settlement; the denial below is still
    // sent.
    if (!pending->contains(item_id)) return;
    auto stored = self->commit_append(approval_item_settled(item_id, ApprovalDecision::deny));
    if (!stored) {
      self->approval_cleanup.lock()->insert(item_id);
      self->schedule_cleanup();
      return;
    }
    // The entry goes only after the commit succeeded, and its lock is released before the event is
    // published.
    pending->erase(item_id);
    pending.unlock();
    self->publish_event(std::move(*stored));
  });
  auto sent = co_await client->respond(request_id, decision_reply(ApprovalDecision::deny));
  if (self->diagnostics && record) {
    // No decision was made here, so the record ends as failed even when the reply got through:
    // Cancelled then, BridgeDisconnected otherwise.
    self->diagnostics->approval_failed(*record, sent
                                                    ? diagnostics::FailureCode::Cancelled
                                                    : diagnostics::FailureCode::BridgeDisconnected);
  }
}

static asio::awaitable<void> handle_question(std::shared_ptr<RuntimeCore> self,
                                             std::shared_ptr<BridgeClient> client,
                                             std::string request_id,
                                             caps::RequestQuestionParams params) {
  // The number is always new, so unlike an approval a question never replaces an earlier entry.
  const std::string item_id = question_item_id();
  auto admitted = co_await self->blocking(
      [&]() -> std::optional<support::async::OneshotReceiver<std::vector<std::string>>> {
        support::MutexLock transition_guard(self->transition);
        if (!turn_accepts_interactions(*self, params.turn_id)) return std::nullopt;
        auto [sender, receiver] = support::async::make_oneshot<std::vector<std::string>>();
        (*self->pending_questions.lock())[item_id] = std::move(sender);
        auto stored = self->commit_append(question_item_pending(item_id, params));
        if (!stored) {
          self->pending_questions.lock()->erase(item_id);
          return std::nullopt;
        }
        self->publish_event(std::move(*stored));
        return std::move(receiver);
      });
  // There is no decision to choose for a refused question: whatever the cause, the adapter gets an
  // empty list.
  if (!admitted) {
    (void)co_await client->respond(request_id, answers_reply({}));
    co_return;
  }
  // The result is nested: the outer optional is empty when the time ran out, the inner one when
  // the sender closed without answers. Both must hold a value before the answers are read.
  auto answered =
      co_await support::async::with_timeout(admitted->receive(), self->settings.question_limit);
  if (answered && *answered) {
    (void)co_await client->respond(request_id, answers_reply(**answered));
    co_return;
  }
  // Out of time, or closed without answers: settled with none, unless an answer won the race.
  for (;;) {
    enum class Left { settled, answered_meanwhile, retry };
    // Each pass checks the entry again under both locks, so settling here and an answer from
    // elsewhere cannot both win. If the store fails twice, the task sleeps `question_retry` twice
    // and settles on the third pass.
    const Left left = co_await self->blocking([&] {
      support::MutexLock transition_guard(self->transition);
      auto pending = self->pending_questions.lock();
      if (!pending->contains(item_id)) return Left::answered_meanwhile;
      auto stored = self->commit_append(question_item_settled(item_id, {}));
      // The entry stays in place on failure, so the question can still be answered or settled by
      // another path between tries.
      if (!stored) return Left::retry;
      pending->erase(item_id);
      pending.unlock();
      self->publish_event(std::move(*stored));
      return Left::settled;
    });
    if (left == Left::settled) break;
    if (left == Left::answered_meanwhile) {
      // Whoever removed the entry may not have sent yet: settle_pending_questions commits first
      // and sends afterwards. This wait has no time limit, and an empty result falls through to
      // the empty reply.
      auto late = co_await admitted->receive();
      if (late) {
        (void)co_await client->respond(request_id, answers_reply(*late));
        co_return;
      }
      break;
    }
    // A false result from the sleep ends the task without a reply.
    if (!co_await support::async::sleep_for(self->settings.question_retry)) co_return;
  }
  (void)co_await client->respond(request_id, answers_reply({}));
}

// Checks a request and starts its own task, so the caller does not wait for a person to answer.
// Any method other than "request_approval" is read as a question, so callers must pass only these
// two kinds. Parameters that cannot be read drop the request.
void RuntimeCore::hand_off_interaction(const std::shared_ptr<BridgeClient>& client,
                                       std::string_view method, const std::string& request_id,
                                       const support::json::Value& message,
                                       const std::optional<std::string>& snapshot) {
  if (method == "request_approval") {
    auto params = params_of<caps::RequestApprovalParams>(message);
    if (!params) return;
    // The request must belong to this session and a started turn. The lock on `started_turns`
    // lasts through the whole condition, so the set cannot change during the check.
    if (!owns_reverse(params->provider_session_id, snapshot, params->turn_id,
                      *started_turns.lock())) {
      return;
    }
    // shared_from_this() lets the task keep the core alive for as long as it waits, even after the
    // handle is gone.
    spawn_task(handle_approval(shared_from_this(), client, request_id, std::move(*params)));
    return;
  }
  auto params = params_of<caps::RequestQuestionParams>(message);
  if (!params) return;
  if (!owns_reverse(params->provider_session_id, snapshot, params->turn_id,
                    *started_turns.lock())) {
    return;
  }
  // `params` is moved only now, after the ownership check has read its fields.
  spawn_task(handle_question(shared_from_this(), client, request_id, std::move(*params)));
}

}  // namespace orbivel_agent::harness::runtime
