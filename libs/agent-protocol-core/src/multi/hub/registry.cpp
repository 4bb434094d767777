/*
 * Answers the commands of a session and brings clients up to date from the event store.
 * acknowledge and append_event both ask answered first, which settles refusals and replays, and go
 * on only when it has no answer. catch_up chooses between stored events from a cursor and a page
 * of history; resume is the same without the seq that was reached. SessionRegistry hands out one
 * shared SessionState per session id under its mutex.
 */
#include "agent_protocol_core/multi/hub/registry.hpp"

#include "agent_protocol_core/history/records.hpp"
#include "agent_protocol_core/protocol/error.hpp"

namespace agent_protocol_core::multi::hub {

namespace rpc = agent_protocol_contracts::rpc;
namespace error = protocol::error;

// Has three results: a store error, a finished outcome, or an empty optional, which tells the
// caller to handle the command itself.
StoreResult<std::optional<CommandOutcome>> SessionState::answered(std::string_view device_id,
                                                                  const rpc::Command& command) {
  CommandOutcome outcome;
  outcome.ack.command_id = command.command_id;
  outcome.ack.session_id = session_id_;
  // The id is part of the key that outcomes are looked up by, so a command without one is refused
  // before the store is asked.
  if (command.command_id.empty()) {
    outcome.ack.status = rpc::ReplyStatus::Invalid;
    outcome.ack.error = error::err(rpc::ErrorClass::Protocol, "protocol.empty_command_id",
                                   "command_id required", false);
    return outcome;
  }
  // A replay is answered from the recorded outcome before the method is looked at.
  auto recorded = store_->command_events(session_id_, device_id, command.command_id);
  SUPPORT_RETURN_IF_ERROR(recorded);
  // Only stored events mark a replay. acknowledge stores none itself, so repeating such a command
  // simply gets a fresh Accepted.
  if (!recorded->empty()) {
    outcome.ack.status = rpc::ReplyStatus::Accepted;
    outcome.events = std::move(*recorded);
    return outcome;
  }
  return std::optional<CommandOutcome>();
}

StoreResult<CommandOutcome> SessionState::acknowledge(std::string_view device_id,
                                                      const rpc::Command& command) {
  auto answer = answered(device_id, command);
  SUPPORT_RETURN_IF_ERROR(answer);
  if (*answer) return std::move(**answer);
  CommandOutcome outcome;
  outcome.ack.command_id = command.command_id;
  outcome.ack.session_id = session_id_;
  outcome.ack.status = rpc::ReplyStatus::Accepted;
  return outcome;
}

StoreResult<CommandOutcome> SessionState::append_event(std::string_view device_id,
                                                       rpc::Command command) {
  auto answer = answered(device_id, command);
  SUPPORT_RETURN_IF_ERROR(answer);
  if (*answer) return std::move(**answer);
  CommandOutcome outcome;
  outcome.ack.command_id = command.command_id;
  outcome.ack.session_id = session_id_;

  // The check in answered and this call are separate steps, so another caller may apply the same
  // command id between them; the result then holds no Event.
  auto applied = store_->apply_event_command(session_id_, device_id, command.command_id,
                                             kAppEventKind, std::move(command.payload));
  SUPPORT_RETURN_IF_ERROR(applied);
  outcome.ack.status = rpc::ReplyStatus::Accepted;
  if (auto* event = std::get_if<Event>(&*applied)) {
    outcome.events.push_back(std::move(*event));
    // Set only here, where an event was newly stored; the replay paths leave it alone.
    outcome.changed = true;
    return outcome;
  }
  // The same key was applied meanwhile: answer as a replay.
  auto replay = store_->command_events(session_id_, device_id, command.command_id);
  SUPPORT_RETURN_IF_ERROR(replay);
  outcome.events = std::move(*replay);
  return outcome;
}

StoreResult<CatchUp> SessionState::catch_up(std::optional<std::uint64_t> cursor) {
  auto latest = store_->latest_cursor(session_id_);
  SUPPORT_RETURN_IF_ERROR(latest);

  CatchUp caught;
  // With a latest seq of 40, cursors 1 to 40 get a delta; an absent cursor, 0 or 41 gets a history
  // page.
  if (cursor && *cursor >= 1 && *cursor <= *latest) {
    auto window = store_->events_window(session_id_, *cursor, kResumeMaxEvents);
    SUPPORT_RETURN_IF_ERROR(window);
    rpc::Delta delta;
    delta.cursor = *latest;
    std::uint64_t total = 0;
    for (auto& event : *window) {
      auto public_form = store_->history_event(std::move(event));
      SUPPORT_RETURN_IF_ERROR(public_form);
      // Counted before the event is added, so the one that crosses the budget stays out. Stopping
      // there, rather than trying smaller later events, keeps the delta free of gaps.
      total += public_form->payload.size() + kResumeEventOverhead;
      // The first event goes out whatever its size: leaving it out would hand the client the
      // same cursor back, and it would ask again forever.
      if (total > kResumeBudgetBytes && !delta.events.empty()) break;
      delta.events.push_back(std::move(*public_form));
    }
    // The last seq really carried, not *latest: with cursor 10 and events 11 to 15 cut after 12,
    // this is 12, so 13 to 15 do not count as delivered.
    caught.through = delta.events.empty() ? *cursor : delta.events.back().seq;
    caught.resume.body = std::move(delta);
    return caught;
  }

  history::HistoryRequest request;
  request.session_id = session_id_;
  auto page = store_->history_page(request);
  SUPPORT_RETURN_IF_ERROR(page);
  caught.through = page->snapshot_seq;
  caught.resume.body = rpc::HistorySnapshot{history::write_history_page(*page)};
  return caught;
}

StoreResult<rpc::SessionResume> SessionState::resume(std::optional<std::uint64_t> cursor) {
  auto caught = catch_up(cursor);
  SUPPORT_RETURN_IF_ERROR(caught);
  return std::move(caught->resume);
}

std::shared_ptr<SessionState> SessionRegistry::state(std::string_view session_id) {
  support::MutexLock lock(mutex_);
  // Lookup and insertion share one lock, so two callers asking at once get the same object.
  auto it = states_.find(session_id);
  if (it == states_.end()) {
    auto state = std::make_shared<SessionState>(std::string(session_id), store_);
    it = states_.emplace(std::string(session_id), std::move(state)).first;
  }
  return it->second;
}

// Callers that already hold the shared_ptr keep their object, while a later state() builds a new
// one. An unknown id is ignored.
void SessionRegistry::remove(std::string_view session_id) {
  support::MutexLock lock(mutex_);
  auto it = states_.find(session_id);
  if (it != states_.end()) states_.erase(it);
}

}  // namespace agent_protocol_core::multi::hub
