// The session commands of a session's runtime, on their way to it.
#include "agent_protocol_core/protocol/error.hpp"
#include "coordinator/agent_coordinator.hpp"
#include "coordinator/error_reply.hpp"
#include "harness/runtime/turn_start_selection.hpp"

namespace orbivel_agent::coordinator {

namespace {

namespace rpc = agent_protocol_contracts::rpc;
using agent_protocol_core::protocol::error::rejected;

// The command id and session id are echoed so that the sender can match the reply to its command.
// The error stays empty unless the caller passes one, as in the single Accepted reply built here.
rpc::CommandAck ack(std::string_view session_id, const rpc::Command& command,
                    rpc::ReplyStatus status, std::optional<rpc::Error> error = std::nullopt) {
  return rpc::CommandAck{command.command_id, status, std::move(error), std::string(session_id)};
}

}  // namespace

rpc::CommandAck AgentCoordinator::runtime_command(harness::runtime::RuntimeCommand method,
                                                  std::string_view device_id,
                                                  const rpc::Command& command) {
  const std::string_view session_id = command.session_id;
  // Taken before the shutdown flag is tested and held until the method returns, so the test and
  // the command it lets through fall under one hold of the gate.
  auto shutdown = shutdown_gate_.read();
  if (shutting_down()) {
    return ack(session_id, command, rpc::ReplyStatus::Rejected,
               rejected("agent.shutting_down", "agent is shutting down"));
  }
  // Declared before the guard on purpose: locals are destroyed in reverse order, so the guard lets
  // go while the lock it was made from still exists.
  auto lock = session_lock(session_id);
  auto guard = lock_session(lock);
  if (!hub_->has_session(session_id)) {
    return ack(session_id, command, rpc::ReplyStatus::Rejected,
               rejected("session.unknown", "unknown session"));
  }
  const bool turn_start = method == harness::runtime::RuntimeCommand::turn_start;
  if (turn_start) {
    // Only a turn start depends on this check. Other commands still reach a running session when
    // the agent is refused.
    if (auto refusal = check_agent_support()) {
      // The result has two layers. A failed read is answered as Internal, because it leaves open
      // whether the turn was accepted; a successful read may still hold no outcome, and then the
      // refusal below stands.
      auto outcome = store_.command_outcome(session_id, device_id, command.command_id);
      if (!outcome) {
        return ack(session_id, command, rpc::ReplyStatus::Internal,
                   rejected("store.error", "Unable to read the saved command outcome."));
      }
      // A turn the agent accepted before the catalog moved on is confirmed, not refused.
      if (*outcome && harness::runtime::read_turn_start_selection(command.payload)) {
        return ack(session_id, command, rpc::ReplyStatus::Accepted);
      }
      return ack(session_id, command, rpc::ReplyStatus::Rejected,
                 rejected("agent.update_required", *refusal));
    }
  }
  // Checked before a harness is prepared or a runtime is made, so a session refused here causes
  // neither.
  if (auto refusal = hub_->lifecycle_error(session_id)) {
    return ack(session_id, command, rpc::ReplyStatus::Rejected, std::move(*refusal));
  }
  if (turn_start) {
    // Only failure matters here; the prepared value is not passed on. It has to come before
    // ensure_runtime, which takes nothing but the session id.
    auto prepared = prepare_turn_harness(session_id, device_id, command);
    if (!prepared) {
      return ack(session_id, command, rpc::ReplyStatus::Rejected,
                 rejected("harness.selection_failed", prepared.error().message));
    }
  }
  auto runtime = ensure_runtime(session_id);
  if (!runtime) {
    return ack(session_id, command, reply_status(runtime.error()), reply_error(runtime.error()));
  }
  // Held until the runtime has answered: a sign-in or package change cannot retire it between
  // the identity check and the command.
  auto adapters = adapter_gate_.read();
  // The runtime was obtained before the adapter gate was held, so it may have been replaced or
  // dropped in between. Comparing it with the current one keeps the command from going to a
  // retired runtime.
  if (runtime_for(session_id) != *runtime) {
    return ack(
        session_id, command, rpc::ReplyStatus::Rejected,
        rejected("adapter.authentication_in_progress", "Retry after authentication finishes."));
  }
  return (*runtime)->handle_command(method, device_id, command);
}

}  // namespace orbivel_agent::coordinator
