// The per-session worker: the commands the library serves itself ("event.append",
// "session.claim_control", "session.release_control"), idempotent per (session, device,
// command id), and the catch-up a session subscription starts with. The registry hands out one
// shared state per session id. States hold nothing mutable; the command keys and outcomes live
// in the store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent_protocol_contracts/rpc/requests.hpp"
#include "agent_protocol_contracts/rpc/resume.hpp"
#include "agent_protocol_core/multi/hub/event_store.hpp"
#include "agent_protocol_core/multi/hub/string_map.hpp"
#include "support/mutex.hpp"

namespace agent_protocol_core::multi::hub {

inline constexpr std::string_view kAppEventKind = "app.event";

// Catch-up limits: events per delta, and the budget of their history-form payloads (each
// counted with 256 bytes more).
inline constexpr std::size_t kResumeMaxEvents = 200;
inline constexpr std::uint64_t kResumeBudgetBytes = 1'048'576;
inline constexpr std::uint64_t kResumeEventOverhead = 256;

// A catch-up and the highest seq it accounts for: its last event, its cursor when it holds none,
// or the snapshot seq of its history page.
struct CatchUp {
  agent_protocol_contracts::rpc::SessionResume resume;
  std::uint64_t through = 0;
};

struct CommandOutcome {
  std::vector<Event> events;  // appended now, or recorded for an earlier command of the key
  agent_protocol_contracts::rpc::CommandAck ack;
  bool changed = false;  // this call appended a new event: publish it and the summary
};

class SessionState {
 public:
  SessionState(std::string session_id, std::shared_ptr<EventStore> store)
      : session_id_(std::move(session_id)), store_(std::move(store)) {}

  const std::string& session_id() const { return session_id_; }
  EventStore& store() const { return *store_; }

  // The library's commands. A replayed key is answered Accepted with its recorded events
  // whatever the method; an empty command id is Invalid without touching the store.
  // "event.append": the payload appended as an "app.event" event.
  StoreResult<CommandOutcome> append_event(std::string_view device_id,
                                           agent_protocol_contracts::rpc::Command command);
  // "session.claim_control" and "session.release_control": accepted, nothing stored.
  StoreResult<CommandOutcome> acknowledge(std::string_view device_id,
                                          const agent_protocol_contracts::rpc::Command& command);

  // With 1 <= cursor <= latest a delta of the events after the cursor (at most 200, within the
  // byte budget, cursor = latest); otherwise the first history page as a snapshot. The first
  // event after the cursor is always delivered, even when it alone exceeds the budget, so a
  // client that resumes from the delta's last event always makes progress.
  StoreResult<CatchUp> catch_up(std::optional<std::uint64_t> cursor);
  // The catch-up's resume alone.
  StoreResult<agent_protocol_contracts::rpc::SessionResume> resume(
      std::optional<std::uint64_t> cursor);

 private:
  // The outcome before the method is looked at: Invalid for an empty command id, the recorded
  // events for a replay; nothing for a new command.
  StoreResult<std::optional<CommandOutcome>> answered(
      std::string_view device_id, const agent_protocol_contracts::rpc::Command& command);

  std::string session_id_;
  std::shared_ptr<EventStore> store_;
};

class SessionRegistry {
 public:
  explicit SessionRegistry(std::shared_ptr<EventStore> store) : store_(std::move(store)) {}

  // The session's state, created when missing; never fails.
  std::shared_ptr<SessionState> state(std::string_view session_id);
  // Forgets the id's state; holders keep theirs alive.
  void remove(std::string_view session_id);

 private:
  std::shared_ptr<EventStore> store_;
  support::Mutex mutex_;
  StringMap<std::shared_ptr<SessionState>> states_ SUPPORT_GUARDED_BY(mutex_);
};

}  // namespace agent_protocol_core::multi::hub
