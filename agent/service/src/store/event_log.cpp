// The event log of the EventStore interface: appends, idempotent commands and log reads.
#include <limits>
#include <utility>

#include "store/events.hpp"
#include "store/rows.hpp"
#include "store/sqlite_store.hpp"

namespace orbivel_agent::store {
namespace {

// Upper bound on the rows one events_window call returns: a request for 500 events gets at most
// 200, and the reader asks again from the last seq it received.
constexpr std::uint64_t kWindowLimit = 200;

}  // namespace

// Inserts the event and records its attention inside one write_session callback, on the same
// connection. An optional command_id is stored on the event row only. This path writes no row to
// commands, so commands that need an outcome go through apply_event_command.
StoreResult<Event> SqliteStore::append(std::string_view session_id, std::string_view event_kind,
                                       std::string payload, std::optional<std::string> command_id) {
  return write_session(session_id, [&](sqlite::Connection& connection) -> StoreResult<Event> {
    auto event = events::insert_next(connection, session_id, event_kind, std::move(payload),
                                     std::move(command_id));
    SUPPORT_RETURN_IF_ERROR(event);
    // Runs after the insert because it takes the finished event, including the seq that
    // insert_next gave it.
    auto recorded = events::record_event_attention(connection, *event, events::activity_now());
    SUPPORT_RETURN_IF_ERROR(recorded);
    return event;
  });
}

// Hands apply_session_command two things: a ready AlreadyApplied answer and a callback that does
// the real append. The callback writes the event together with the commands row for this session,
// device and command id.
StoreResult<AppliedCommand> SqliteStore::apply_event_command(std::string_view session_id,
                                                             std::string_view device_id,
                                                             std::string_view command_id,
                                                             std::string_view event_kind,
                                                             std::string payload) {
  // The callback moves the payload out of the enclosing call, so it can do its work once per call;
  // a second run would append a moved-from payload.
  auto append = [&](sqlite::Connection& connection) -> StoreResult<AppliedCommand> {
    auto event = events::append_command_event(connection, session_id, device_id, command_id,
                                              event_kind, std::move(payload));
    SUPPORT_RETURN_IF_ERROR(event);
    return AppliedCommand(std::move(*event));
  };
  return apply_session_command(session_id, device_id, command_id, AppliedCommand(AlreadyApplied{}),
                               append);
}

// Returns the whole rest of the log in seq order, with no row limit; events_window is the bounded
// form. The bound is exclusive: after_seq 7 starts at seq 8, and 0 reads from the start because
// next_seq gives the first event seq 1.
StoreResult<std::vector<Event>> SqliteStore::events_after(std::string_view session_id,
                                                          std::uint64_t after_seq) {
  auto locked = lock();
  auto statement =
      locked.connection().prepare("SELECT " ORBIVEL_STORE_EVENT_COLUMNS
                                  " FROM events WHERE session_id = ?1 AND seq > ?2 ORDER BY seq");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id).unsigned_integer(2, after_seq);
  return rows::events(*statement);
}

StoreResult<std::vector<Event>> SqliteStore::events_window(std::string_view session_id,
                                                           std::uint64_t after_seq,
                                                           std::uint64_t limit) {
  // Clamping comes first, so the LIMIT binding and the reader's row count below both see a value
  // of at most 200, and the cast to size_t loses nothing.
  limit = std::min(limit, kWindowLimit);
  // A zero limit is answered without taking the lock or preparing a statement.
  if (limit == 0) return std::vector<Event>();
  auto locked = lock();
  auto statement = locked.connection().prepare(
      "SELECT " ORBIVEL_STORE_EVENT_COLUMNS
      " FROM events WHERE session_id = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id).unsigned_integer(2, after_seq).unsigned_integer(3, limit);
  return rows::events(*statement, static_cast<std::size_t>(limit));
}

// Gives 0 for a session without events. That value fits events_after and events_window as a
// starting point, since their bound is exclusive and seqs start at 1.
StoreResult<std::uint64_t> SqliteStore::latest_cursor(std::string_view session_id) {
  auto locked = lock();
  auto statement =
      locked.connection().prepare("SELECT COALESCE(MAX(seq), 0) FROM events WHERE session_id = ?1");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id);
  auto row = statement->single();
  SUPPORT_RETURN_IF_ERROR(row);
  return row->u64(0);
}

// Tells an unknown command (an empty optional) apart from a failed read (an error). The stored
// value is what record_command_outcome wrote, the event's seq as decimal text, and it is read as
// bytes because it was bound as a blob.
StoreResult<std::optional<std::string>> SqliteStore::command_outcome(std::string_view session_id,
                                                                     std::string_view device_id,
                                                                     std::string_view command_id) {
  auto locked = lock();
  auto statement = locked.connection().prepare(
      "SELECT outcome FROM commands WHERE session_id = ?1 AND device_id = ?2 AND command_id = ?3");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id).text(2, device_id).text(3, command_id);
  return rows::optional_row(*statement, [](const sqlite::Row& row) { return row.bytes(0); });
}

// Goes from the command to its event in two steps: the outcome row yields a seq, and the seq
// selects the event. Both reads run under one holding of the lock, so they see the same state of
// the store.
StoreResult<std::vector<Event>> SqliteStore::command_events(std::string_view session_id,
                                                            std::string_view device_id,
                                                            std::string_view command_id) {
  auto locked = lock();
  sqlite::Connection& connection = locked.connection();
  auto outcome_read = connection.prepare(
      "SELECT outcome FROM commands WHERE session_id = ?1 AND device_id = ?2 AND command_id = ?3");
  SUPPORT_RETURN_IF_ERROR(outcome_read);
  outcome_read->text(1, session_id).text(2, device_id).text(3, command_id);
  auto outcome =
      rows::optional_row(*outcome_read, [](const sqlite::Row& row) { return row.bytes(0); });
  SUPPORT_RETURN_IF_ERROR(outcome);
  // The outer level of outcome is success or error, the inner one whether a row exists. A command
  // that was never recorded gives an empty list, not an error.
  if (!*outcome) return std::vector<Event>();
  // An outcome from which no seq can be read also ends in an empty list, as the test below shows.
  const std::optional<std::uint64_t> seq = rows::outcome_seq(**outcome);
  // A seq no stored event can have (beyond the signed range) names no event.
  if (!seq || *seq > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::vector<Event>();
  }
  auto statement = connection.prepare("SELECT " ORBIVEL_STORE_EVENT_COLUMNS
                                      " FROM events WHERE session_id = ?1 AND seq = ?2");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id).unsigned_integer(2, *seq);
  return rows::events(*statement);
}

}  // namespace orbivel_agent::store
