// The first turn's choice of coding agent.
#include "coordinator/agent_coordinator.hpp"
#include "harness/runtime/turn_start_selection.hpp"
#include "store/harness_sessions.hpp"
#include "store/session_rows.hpp"

namespace orbivel_agent::coordinator {

// Success means the turn may go on with the session's present harness; an error text refuses it.
// With a session on "a", a request naming no harness or "a" passes, and one naming "b" is refused.
support::Expected<void, std::string> AgentCoordinator::prepare_turn_harness(
    std::string_view session_id, std::string_view device_id,
    const agent_protocol_contracts::rpc::Command& command) {
  auto request = harness::runtime::read_turn_start_selection(command.payload);
  if (!request) return support::unexpected("Invalid turn.start: " + request.error());
  auto outcome = store_.command_outcome(session_id, device_id, command.command_id);
  if (!outcome) return support::unexpected(display(outcome.error()));
  // Looked up before the session's state, so a resent command is not refused because the session
  // has changed since it first ran.
  if (*outcome) return {};  // a repeat: what it selected holds
  auto meta = store::get_session_meta(store_, session_id);
  if (!meta) return support::unexpected(display(meta.error()));
  if (!*meta) return support::unexpected(std::string("unknown session"));
  // The caller's view of the session is checked before its wish, so a stale expectation fails even
  // when no harness is requested.
  if (request->expected_harness && *request->expected_harness != (*meta)->harness) {
    return support::unexpected(std::string(store::kHarnessChanged));
  }
  if (!request->harness || *request->harness == (*meta)->harness) return {};
  if (!request->has_input) {
    return support::unexpected(std::string("Invalid first turn for harness selection."));
  }
  if (request->workspace) {
    auto found = workspace((*meta)->workspace_id);
    // A workspace that cannot be found is refused just like one with another path.
    if (!found || found->path != *request->workspace) {
      return support::unexpected(
          std::string("Harness selection must preserve the session workspace."));
    }
  }
  // Moving a session to another coding agent is not built yet.
  return support::unexpected(std::string(store::kSwitchRefused));
}

}  // namespace orbivel_agent::coordinator
