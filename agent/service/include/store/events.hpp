// The event log's routines that run inside a caller's transaction, under the connection lock:
// the writability check, numbering and inserting an event, and the bookkeeping every stored
// event passes through (transcript projection, attention marks, end of the active turn).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_protocol_contracts/rpc/session_output.hpp"
#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace orbivel_agent::store {

inline constexpr std::string_view kSessionDeleted = "session was permanently deleted";
inline constexpr std::string_view kSessionInTrash = "session is in Trash";

// Refuses a session with a tombstone (kSessionDeleted), then one in Trash (kSessionInTrash). A
// session without a session_meta row may be written. Writes nothing.
StoreResult<void> ensure_session_writable(sqlite::Connection& connection,
                                          std::string_view session_id);

namespace events {

using agent_protocol_contracts::rpc::Event;

// Milliseconds since the Unix epoch; 0 before it.
std::int64_t activity_now();

// One more than the session's largest seq; 1 for a session without events.
StoreResult<std::uint64_t> next_seq(sqlite::Connection& connection, std::string_view session_id);

// Inserts an event at the session's next seq, with the event id "<session>:<seq>".
StoreResult<Event> insert_next(sqlite::Connection& connection, std::string_view session_id,
                               std::string_view kind, std::string payload,
                               std::optional<std::string> command_id);

// Records a per-session command's outcome: the decimal seq of the event it appended, under
// (session, device, command id), so that a repeat is answered from the record.
StoreResult<void> record_command_outcome(sqlite::Connection& connection,
                                         std::string_view session_id, std::string_view device_id,
                                         std::string_view command_id, std::uint64_t seq);

// What a session command that adds one event stores: the event at the session's next seq, the
// command's outcome and the event's attention marks (record_event_attention).
StoreResult<Event> append_command_event(sqlite::Connection& connection, std::string_view session_id,
                                        std::string_view device_id, std::string_view command_id,
                                        std::string_view kind, std::string payload);

// Whether the per-session command (session, device, command id) has an outcome recorded.
StoreResult<bool> command_applied(sqlite::Connection& connection, std::string_view session_id,
                                  std::string_view device_id, std::string_view command_id);

// Derives the stored state of one event: projects it into the transcript, raises the
// session's activity time and attention mark, clears the session's active turn when that turn
// ends and closes the activity the ended turn left running. A failure must make the caller
// roll back; a payload that is not JSON is no failure.
StoreResult<void> record_event_attention(sqlite::Connection& connection, const Event& event,
                                         std::int64_t now_ms);

}  // namespace events
}  // namespace orbivel_agent::store
