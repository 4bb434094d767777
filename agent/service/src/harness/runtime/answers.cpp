// "turn.cancel", "approval.answer", "question.answer" and "session.permissions.set". An answer
// is stored with its command's outcome while its table's lock is held, so two devices answering
// at once apply it once: the second finds nothing pending.
#include <fmt/format.h>

#include "agent_protocol_core/protocol/error.hpp"
#include "harness/runtime/core.hpp"
#include "harness/runtime/interaction_items.hpp"
#include "harness/runtime/requests.hpp"
#include "store/permission_policy.hpp"
#include "store/summary_items.hpp"

namespace orbivel_agent::harness::runtime {
namespace error = agent_protocol_core::protocol::error;
namespace json = support::json;
using rpc::ReplyStatus;

namespace {

// The reader's own message goes into the reply, so the device learns which part of its payload
// could not be read.
rpc::Error invalid_payload(std::string_view method, const std::string& reader_error) {
  return error::protocol("harness.invalid_payload",
                         fmt::format("invalid {}: {}", method, reader_error));
}

// Hides the cause from the device. A retired runtime gives the same reply, since `commit_command`
// then fails before it reaches the store.
rpc::Error store_error() {
  return error::internal("store.error", "store error");
}

// Whether the stored pending approval offers `decision` among its actions.
bool offered(const std::vector<Item>& pending, std::string_view item_id,
             caps::ApprovalDecision decision) {
  for (const auto& item : pending) {
    // An item with the right id but no body is passed over and the search goes on; the first match
    // that has a body decides.
    if (item.id != item_id || !item.body) continue;
    const json::Value* actions = item.body->find("actions");
    // Without a readable action list nothing counts as offered, so the answer is refused rather
    // than let through.
    if (!actions || !actions->is_array()) return false;
    for (const auto& element : *actions->if_array()) {
      // An element that cannot be read as an action is skipped and does not spoil the others.
      auto action = json::read<caps::ApprovalAction>(element);
      if (action && offers(*action, decision)) return true;
    }
    return false;
  }
  return false;
}

}  // namespace

// Marks the turn as cancelling and passes the cancellation on; the turn itself is not settled
// here. The request is checked first, then a repeat of the command, then the state of the turn.
rpc::CommandAck RuntimeCore::on_turn_cancel(std::string_view device_id,
                                            const rpc::Command& command) {
  auto request = decode_request<TurnCancelRequest>(command.payload);
  if (!request)
    return ack(command, ReplyStatus::Invalid,
               invalid_payload("turn.cancel", request.error().message));
  // A failed read counts as no outcome: the commit below is idempotent anyway.
  if (auto outcome = store.command_outcome(session_id, device_id, command.command_id);
      outcome && *outcome) {
    // A repeat is answered before the turn is looked at. Otherwise a device resending its cancel
    // after the turn had ended would be told that there is no such turn.
    return ack(command, ReplyStatus::Accepted);
  }
  // Taken before `active_turn`, as the lock order demands, and needed by the two settling calls
  // below, whose callers must hold it.
  support::MutexLock transition_guard(transition);
  auto turn = active_turn.lock();
  if (!*turn || (*turn)->turn_id != request->turn_id) {
    return ack(command, ReplyStatus::Rejected,
               error::rejected("harness.no_active_turn", "no such active turn"));
  }
  // Reached by a cancel under another command id: a repeat of the recorded one was accepted above.
  if ((*turn)->cancel_requested) {
    return ack(
        command, ReplyStatus::Rejected,
        error::rejected("harness.turn_cancelling", "turn cancellation is already in progress"));
  }
  // The commit comes before any change in memory, so a failed write leaves `cancel_requested`
  // unset and the turn can still be cancelled. The stored item stays `running`, as the turn has
  // yet to end.
  auto committed = commit_command(device_id, command.command_id,
                                  turn_item(request->turn_id, ItemStatus::running, "cancelling"));
  if (!committed) return ack(command, ReplyStatus::Internal, store_error());
  auto* event = std::get_if<rpc::Event>(&*committed);
  // No event means that this commit stored nothing new to announce, so the steps below are not
  // done for it.
  if (!event) return ack(command, ReplyStatus::Accepted);

  (*turn)->cancel_requested = true;
  // Stays empty when the turn's start was never handed towards the adapter: there is then nothing
  // on that side to cancel.
  std::optional<CancelTurn> forwarded;
  if ((*turn)->start_dispatched) {
    // The adapter-side turn has begun: the run loop sends "cancel_turn" once the start line is
    // written, and the turn's settlement waits for that line.
    DispatchSender cancel_sender(false);
    (*turn)->cancel_dispatched = cancel_sender.subscribe();
    // The sender moves into the request, which is why the turn subscribed to it beforehand.
    forwarded = CancelTurn{request->turn_id, provider_session_id.copy(), (*turn)->start_dispatched,
                           std::move(cancel_sender)};
  }
  publish_event(std::move(*event));
  // Open approvals and questions belong to work that is being cancelled, so they are closed now
  // instead of waiting for an answer.
  settle_pending_approvals_with(caps::ApprovalDecision::cancel_turn);
  settle_pending_questions();
  // False means that the runtime was retired in the meantime. The request is dropped with its
  // signal, and the command stays accepted because its outcome is already stored.
  if (forwarded) (void)send_request(std::move(*forwarded));
  return ack(command, ReplyStatus::Accepted);
}

rpc::CommandAck RuntimeCore::on_approval_answer(std::string_view device_id,
                                                const rpc::Command& command) {
  auto request = decode_request<ApprovalAnswerRequest>(command.payload);
  if (!request) {
    return ack(command, ReplyStatus::Invalid,
               invalid_payload("approval.answer", request.error().message));
  }
  if (auto outcome = store.command_outcome(session_id, device_id, command.command_id);
      outcome && *outcome) {
    // The repeat's decision is not compared with the first one: the command id alone makes it a
    // repeat.
    return ack(command, ReplyStatus::Accepted);
  }
  if (!request->action_id && !request->decision) {
    return ack(
        command, ReplyStatus::Invalid,
        error::protocol("harness.approval_action_invalid", "approval answer requires actionId"));
  }
  // Either field will do alone, and both may be sent if they agree. A `decision` of `cancel_turn`
  // without an `action_id` gives `cancel_turn`; with a different `action_id` it is refused.
  if (request->action_id && request->decision && *request->action_id != *request->decision) {
    return ack(command, ReplyStatus::Invalid,
               error::protocol("harness.approval_action_invalid",
                               "actionId and legacy decision disagree"));
  }
  const caps::ApprovalDecision decision =
      request->action_id ? *request->action_id : *request->decision;

  support::MutexLock transition_guard(transition);
  // Held from the lookup to the erase, so the entry cannot be settled by someone else while the
  // store is read and written.
  auto pending = pending_approvals.lock();
  auto entry = pending->find(request->item_id);
  if (entry == pending->end()) {
    return ack(command, ReplyStatus::Rejected,
               error::rejected("harness.no_pending_approval", "no such pending approval"));
  }
  // What was offered is read from the stored item, not taken from the device's payload.
  auto stored_items = store::pending_approval_items(store, session_id);
  if (!stored_items) return ack(command, ReplyStatus::Internal, store_error());
  if (!offered(*stored_items, request->item_id, decision)) {
    return ack(command, ReplyStatus::Rejected,
               error::rejected("harness.approval_action_invalid",
                               "the requested action was not offered for this approval"));
  }
  auto committed = commit_command(device_id, command.command_id,
                                  approval_item_settled(request->item_id, decision));
  // The entry is still in the table at this point, so after a failed write the approval can be
  // answered again.
  if (!committed) return ack(command, ReplyStatus::Internal, store_error());
  // The sender has to be moved out first, as erasing the entry destroys it.
  ApprovalSender reply = std::move(entry->second);
  pending->erase(entry);
  // Let go before publishing and replying, so neither runs under the table's lock. Neither
  // `pending` nor `entry` may be used from here on.
  pending.unlock();
  // Only a new event is published, but the waiting task gets its decision either way; without it
  // the adapter's request would stay unanswered.
  if (auto* event = std::get_if<rpc::Event>(&*committed)) publish_event(std::move(*event));
  reply.send(decision);  // the approval's task answers the adapter
  return ack(command, ReplyStatus::Accepted);
}

// Follows the same order as an approval's answer, but has no list of offered actions to check
// against.
rpc::CommandAck RuntimeCore::on_question_answer(std::string_view device_id,
                                                const rpc::Command& command) {
  auto request = decode_request<QuestionAnswerRequest>(command.payload);
  if (!request) {
    return ack(command, ReplyStatus::Invalid,
               invalid_payload("question.answer", request.error().message));
  }
  if (auto outcome = store.command_outcome(session_id, device_id, command.command_id);
      outcome && *outcome) {
    return ack(command, ReplyStatus::Accepted);
  }
  support::MutexLock transition_guard(transition);
  auto pending = pending_questions.lock();
  auto entry = pending->find(request->item_id);
  if (entry == pending->end()) {
    return ack(command, ReplyStatus::Rejected,
               error::rejected("harness.no_pending_question", "no such pending question"));
  }
  // The answers are stored before they are moved into the reply below; the other way round the
  // item would be written without them.
  auto committed = commit_command(device_id, command.command_id,
                                  question_item_settled(request->item_id, request->answers));
  if (!committed) return ack(command, ReplyStatus::Internal, store_error());
  QuestionSender reply = std::move(entry->second);
  pending->erase(entry);
  pending.unlock();
  if (auto* event = std::get_if<rpc::Event>(&*committed)) publish_event(std::move(*event));
  reply.send(std::move(request->answers));
  return ack(command, ReplyStatus::Accepted);
}

// Works without `transition` and without looking up an earlier outcome: the store call recognises
// a repeat itself and reports it as `Replayed`.
rpc::CommandAck RuntimeCore::on_permissions_set(std::string_view device_id,
                                                const rpc::Command& command) {
  auto request = decode_request<PermissionPolicySetRequest>(command.payload);
  if (!request) {
    return ack(command, ReplyStatus::Invalid,
               error::protocol("session.permission_invalid",
                               fmt::format("invalid session.permissions.set payload: {}",
                                           request.error().message)));
  }
  std::optional<caps::PermissionModeDescriptor> descriptor;
  for (const auto& d : info.lock()->permission_modes) {
    if (d.mode == request->mode) {
      descriptor = d;
      break;
    }
  }
  // A mode the adapter never listed is told apart from one it listed as unsupported, for which it
  // may have given its own reason.
  if (!descriptor) {
    return ack(command, ReplyStatus::Unsupported,
               error::rejected("session.permission_unsupported",
                               "the adapter has not reported support for this permission mode"));
  }
  if (!descriptor->supported) {
    return ack(command, ReplyStatus::Unsupported,
               error::rejected("session.permission_unsupported",
                               descriptor->reason.value_or(
                                   "the selected adapter cannot enforce this permission mode")));
  }
  // `expected_revision` guards against overwriting a change the device has not seen. If it expects
  // 4 and the policy is at 5, nothing is applied and the reply names 5.
  auto outcome = store::apply_permission_mode_command(
      store, session_id, device_id, command.command_id, request->expected_revision, request->mode);
  if (!outcome) {
    return ack(command, ReplyStatus::Internal,
               error::internal("store.error", "unable to store permission policy"));
  }
  namespace po = store::permission_outcome;
  if (auto* applied = std::get_if<po::Applied>(&*outcome)) {
    publish_event(std::move(applied->event));
  } else if (auto* replayed = std::get_if<po::Replayed>(&*outcome)) {
    // Unlike the other handlers here, a repeat publishes its event again before it is accepted.
    publish_event(std::move(replayed->event));
  } else if (auto* conflict = std::get_if<po::RevisionConflict>(&*outcome)) {
    return ack(
        command, ReplyStatus::Rejected,
        error::rejected("session.permission_conflict",
                        fmt::format("permission policy revision changed; current revision is {}",
                                    conflict->policy.revision)));
  } else {
    // The one outcome left is that the store does not know the session.
    return ack(command, ReplyStatus::Rejected,
               error::rejected("session.unknown", "unknown session"));
  }
  return ack(command, ReplyStatus::Accepted);
}

}  // namespace orbivel_agent::harness::runtime
