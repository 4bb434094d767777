// The session store as the hub sees it: each session's durable event log, the recorded outcomes
// of session commands, and the transcript history in its paged and previewed forms.
//
// The agent's implementation is the SQLite session store; tests use an in-memory one. Every
// operation may be called from any thread at the same time (the store serializes its own work),
// runs on the calling thread, and reports a failure as a StoreError value. The hub never retries
// a failed operation, and never calls the store with one of its own locks held except the
// lifecycle-pending lock around the commands it serves itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_protocol_contracts/rpc/session_output.hpp"
#include "agent_protocol_core/history/records.hpp"
#include "agent_protocol_core/multi/hub/store_error.hpp"
#include "support/expected.hpp"

namespace agent_protocol_core::multi::hub {

using agent_protocol_contracts::rpc::Event;

// What a session's summary shows of its activity; the coordinator folds it into the summary.
struct SessionAttention {
  std::uint64_t last_activity_at = 0;  // Unix seconds
  std::uint64_t latest_attention_seq = 0;
  std::uint64_t last_read_seq = 0;
  bool operator==(const SessionAttention&) const = default;
};

// The command key already had a recorded outcome; nothing was written.
struct AlreadyApplied {
  bool operator==(const AlreadyApplied&) const = default;
};

// Result of apply_event_command: the newly appended event, or AlreadyApplied.
using AppliedCommand = std::variant<Event, AlreadyApplied>;

template <typename T>
using StoreResult = support::Expected<T, StoreError>;

class EventStore {
 public:
  virtual ~EventStore() = default;

  // Every event of the session with seq above `after_seq`, ascending by seq.
  virtual StoreResult<std::vector<Event>> events_after(std::string_view session_id,
                                                       std::uint64_t after_seq) = 0;

  // The first page of a session's history, or the older page a cursor names. A cursor that
  // names another session, a before_seq of 0 or a snapshot above the session's highest seq
  // fails with "invalid history cursor".
  virtual StoreResult<history::HistoryPage> history_page(
      const history::HistoryRequest& request) = 0;

  // At most `limit` events with seq above `after_seq`, ascending; never one at or below it.
  virtual StoreResult<std::vector<Event>> events_window(std::string_view session_id,
                                                        std::uint64_t after_seq,
                                                        std::uint64_t limit) = 0;

  // The form of a durable event that clients receive: a "harness.item" event is rebuilt from
  // the item version recorded at its seq (previewed, with "historyFirstSeq" and
  // "historyDetailAvailable" added); any other event is its history preview.
  virtual StoreResult<Event> history_event(Event event) = 0;

  // The session's highest seq; 0 when it has no events.
  virtual StoreResult<std::uint64_t> latest_cursor(std::string_view session_id) = 0;

  // The events recorded as the outcome of an earlier command with exactly this key; empty when
  // the key has none (or its outcome is not an event's seq).
  virtual StoreResult<std::vector<Event>> command_events(std::string_view session_id,
                                                         std::string_view device_id,
                                                         std::string_view command_id) = 0;

  // One chunk of the full text of one item version.
  virtual StoreResult<history::DetailChunk> history_detail(
      const history::DetailRequest& request) = 0;

  // The recorded outcome bytes of a command key, or nothing.
  virtual StoreResult<std::optional<std::string>> command_outcome(std::string_view session_id,
                                                                  std::string_view device_id,
                                                                  std::string_view command_id) = 0;

  virtual StoreResult<std::optional<SessionAttention>> session_attention(
      std::string_view session_id) = 0;

  // In one transaction: refuse a permanently deleted session ("session was permanently
  // deleted") or one in Trash ("session is in Trash"); answer AlreadyApplied when the key has
  // an outcome; otherwise append the event at the next seq (event id "{session}:{seq}",
  // command_id set), record its seq in decimal as the key's outcome, update the attention
  // record and return the event.
  virtual StoreResult<AppliedCommand> apply_event_command(std::string_view session_id,
                                                          std::string_view device_id,
                                                          std::string_view command_id,
                                                          std::string_view event_kind,
                                                          std::string payload) = 0;

  // Appends one event at the next seq in one transaction, recording "harness.item" events into
  // the transcript (folded onto the item's stored state) and updating the attention record.
  // Refuses deleted and trashed sessions like apply_event_command.
  virtual StoreResult<Event> append(std::string_view session_id, std::string_view event_kind,
                                    std::string payload, std::optional<std::string> command_id) = 0;
};

}  // namespace agent_protocol_core::multi::hub
