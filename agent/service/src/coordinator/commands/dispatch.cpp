// Agent commands: the checks made before a method runs, and the answer a repeated request gets
// from the outcome recorded for its (device, request id).
#include "agent_protocol_core/protocol/error.hpp"
#include "commands/acks.hpp"
#include "coordinator/agent_coordinator.hpp"
#include "store/session_rows.hpp"
#include "store/trash.hpp"
#include "support/encoding/utf8.hpp"
#include "support/json/parse.hpp"

namespace orbivel_agent::coordinator {

namespace rpc = agent_protocol_contracts::rpc;
namespace json = support::json;
using agent_protocol_core::multi::hub::display;
using agent_protocol_core::protocol::error::unsupported_method;

// Nothing stored and a failed read both come back as nullopt, so a caller cannot tell them apart
// and goes on to run the command.
std::optional<Envelope> AgentCoordinator::recorded_answer(std::string_view device_id,
                                                          std::string_view request_id) {
  // A failed read runs the command as new: each method looks again under its locks.
  if (auto stored = store::agent_command_outcome(store_, device_id, request_id);
      stored && *stored) {
    return replay_agent_ack(device_id, request_id, **stored);
  }
  return std::nullopt;
}

// Looks for a recorded answer before calling through the method pointer, so a repeated request
// does not run the command's side effects twice. The lookup holds no session lock, so two copies
// of a request can both get past it; methods that must run once check again.
Envelope AgentCoordinator::on_agent_command(std::string_view device_id,
                                            const rpc::AgentCommand& command,
                                            AgentCommandMethod method) {
  if (auto answer = recorded_answer(device_id, command.request_id)) return std::move(*answer);
  return (this->*method)(device_id, command);
}

// Runs three checks in a fixed order: deleted id, recorded answer, agent support. Only then does
// create_session_command take the locks. A payload that cannot be read skips the first check and
// is refused as invalid further on, unless a record or the support check answers first.
Envelope AgentCoordinator::on_session_create(std::string_view device_id,
                                             const rpc::AgentCommand& command) {
  const auto& request_id = command.request_id;
  // A deleted id stays deleted even for a request answered before it was deleted.
  if (auto params = json::read_text<CreateSessionParams>(command.payload)) {
    // Unlike the outcome lookup, a failed read stops the command here, because going on could
    // bring a deleted id back.
    auto deleted = store::session_is_deleted(store_, params->session_id);
    if (!deleted) {
      return refused_ack(request_id, ReplyStatus::Internal, "store.error",
                         display(deleted.error()));
    }
    if (*deleted) {
      return refused_ack(request_id, ReplyStatus::Rejected, "session.deleted",
                         "session IDs cannot be reused after deletion");
    }
  }
  // Comes before the support check, so a request that was already answered keeps its answer even
  // when the agent now needs an update.
  if (auto answer = recorded_answer(device_id, request_id)) return std::move(*answer);
  if (auto refusal = check_agent_support()) {
    return refused_ack(request_id, ReplyStatus::Rejected, "agent.update_required", *refusal);
  }
  return create_session_command(device_id, command);
}

Envelope AgentCoordinator::unknown_agent_command(const rpc::AgentCommand& command) {
  return agent_ack(command.request_id, ReplyStatus::Unsupported,
                   unsupported_method(command.method));
}

// The flag given to bulk_trash_command selects the direction: false deletes, true restores.
Envelope AgentCoordinator::delete_from_trash_command(std::string_view device_id,
                                                     const rpc::AgentCommand& command) {
  return bulk_trash_command(device_id, command, false);
}

Envelope AgentCoordinator::restore_from_trash_command(std::string_view device_id,
                                                      const rpc::AgentCommand& command) {
  return bulk_trash_command(device_id, command, true);
}

Envelope AgentCoordinator::trash_session_command(std::string_view device_id,
                                                 const rpc::AgentCommand& command) {
  return lifecycle_command(device_id, command, Lifecycle::trash);
}

Envelope AgentCoordinator::restore_session_command(std::string_view device_id,
                                                   const rpc::AgentCommand& command) {
  return lifecycle_command(device_id, command, Lifecycle::restore);
}

Envelope AgentCoordinator::delete_session_command(std::string_view device_id,
                                                  const rpc::AgentCommand& command) {
  return lifecycle_command(device_id, command, Lifecycle::remove);
}

Envelope AgentCoordinator::install_package_command(std::string_view device_id,
                                                   const rpc::AgentCommand& command) {
  return package_command(device_id, command, false);
}

Envelope AgentCoordinator::remove_package_command(std::string_view device_id,
                                                  const rpc::AgentCommand& command) {
  return package_command(device_id, command, true);
}

// Turns a stored outcome back into an acknowledgement. Four forms are known: a JSON array (a bulk
// result), "ok", "pending:<session id>" and "error:<message>". For example "error:boom" becomes a
// Rejected harness.error with the message "boom". A text of no known form is returned whole as an
// Internal error.
Envelope AgentCoordinator::replay_agent_ack(std::string_view device_id, std::string_view request_id,
                                            std::string_view outcome) {
  // Must be an array: other outcomes that happen to parse as JSON fall through to the text forms
  // below.
  if (auto document = json::parse(outcome); document && document->is_array()) {
    return bulk_trash_ack(request_id, std::string(outcome));
  }
  if (outcome == kOutcomeOk) return agent_ack(request_id, ReplyStatus::Accepted);
  // The session id is cut out of the raw bytes, so they must be valid UTF-8; a damaged record
  // falls to the lossy branch at the end.
  if (support::encoding::is_valid_utf8(outcome) && outcome.starts_with(kOutcomePending)) {
    const auto session_id = outcome.substr(kOutcomePending.size());
    // The creating command is still running, or the agent restarted before it ended (the next
    // start settles the record).
    if (!has_session(session_id)) {
      return refused_ack(request_id, ReplyStatus::Internal, "harness.create_pending",
                         "session creation is still in progress");
    }
    // The session is there, so creation succeeded and only its record lags behind. Rewriting it as
    // "ok" lets the next repeat take the short path above. The last argument is false so that the
    // session's own rows are kept.
    auto finalized = store::finalize_session_create(store_, session_id, device_id, request_id,
                                                    kOutcomeOk, false);
    if (!finalized) {
      return refused_ack(request_id, ReplyStatus::Internal, "store.error",
                         "session exists, but its pending outcome could not be finalized: " +
                             display(finalized.error()));
    }
    return agent_ack(request_id, ReplyStatus::Accepted);
  }
  // The stored bytes may not be valid UTF-8, so they are repaired before they go into a message.
  // `text` owns the result and has to outlive the views taken from it below.
  const auto text = support::encoding::lossy_utf8(outcome);
  if (std::string_view(text).starts_with(kOutcomeError)) {
    return refused_ack(request_id, ReplyStatus::Rejected, "harness.error",
                       std::string_view(text).substr(kOutcomeError.size()));
  }
  return refused_ack(request_id, ReplyStatus::Internal, "harness.error", text);
}

}  // namespace orbivel_agent::coordinator
