/*
 * Numbers and inserts the events of a session and keeps the record of which commands were applied.
 * An append takes the session's highest seq, adds one and inserts the row; a command append then
 * stores that seq as the command's outcome and records the event's attention. The functions work
 * on a connection passed in and take no lock themselves, so the caller must hold the connection
 * across the whole sequence. The session check at the top is a separate guard that the appends
 * here do not call.
 */
#include "store/events.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>

namespace orbivel_agent::store {

// Fails with kSessionDeleted or kSessionInTrash, and succeeds for a session that has no row in
// either table. Deletion is tested first, so a session that is both deleted and trashed reports
// kSessionDeleted. The SELECT consists of two EXISTS terms and thus yields one row whatever the
// tables hold.
StoreResult<void> ensure_session_writable(sqlite::Connection& connection,
                                          std::string_view session_id) {
  auto statement = connection.prepare(
      "SELECT EXISTS(SELECT 1 FROM deleted_sessions WHERE session_id = ?1), "
      "EXISTS(SELECT 1 FROM session_meta WHERE session_id = ?1 AND trashed_at IS NOT NULL)");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id);
  auto row = statement->single();
  SUPPORT_RETURN_IF_ERROR(row);
  auto deleted = row->boolean(0);
  SUPPORT_RETURN_IF_ERROR(deleted);
  if (*deleted) return fail(kSessionDeleted);
  auto trashed = row->boolean(1);
  SUPPORT_RETURN_IF_ERROR(trashed);
  if (*trashed) return fail(kSessionInTrash);
  return {};
}

namespace events {

std::int64_t activity_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A system clock set before 1970 would give a negative count, which becomes 0.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// An empty session gives 0 + 1 = 1, and one whose highest seq is 7 gives 8. The number is only
// read, not reserved: the insert must follow on the same held connection, or two writers could get
// the same seq.
StoreResult<std::uint64_t> next_seq(sqlite::Connection& connection, std::string_view session_id) {
  auto statement =
      connection.prepare("SELECT COALESCE(MAX(seq), 0) + 1 FROM events WHERE session_id = ?1");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id);
  auto row = statement->single();
  SUPPORT_RETURN_IF_ERROR(row);
  return row->u64(0);
}

StoreResult<Event> insert_next(sqlite::Connection& connection, std::string_view session_id,
                               std::string_view kind, std::string payload,
                               std::optional<std::string> command_id) {
  auto seq = next_seq(connection, session_id);
  SUPPORT_RETURN_IF_ERROR(seq);
  Event event;
  event.seq = *seq;
  // The id is derived from the session and the seq: session "s1" with seq 8 gives "s1:8". It is
  // therefore as unique as that pair.
  event.event_id = fmt::format("{}:{}", session_id, *seq);
  event.kind = std::string(kind);
  event.command_id = std::move(command_id);
  event.payload = std::move(payload);
  event.session_id = std::string(session_id);

  auto insert = connection.prepare(
      "INSERT INTO events (session_id, seq, event_id, kind, command_id, payload) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  SUPPORT_RETURN_IF_ERROR(insert);
  insert->text(1, event.session_id)
      .unsigned_integer(2, event.seq)
      .text(3, event.event_id)
      .text(4, event.kind)
      .optional_text(5, event.command_id)
      .blob(6, event.payload);
  auto inserted = insert->run();
  SUPPORT_RETURN_IF_ERROR(inserted);
  return event;
}

// Stores the seq as decimal text in a blob, so seq 42 becomes the two bytes "42".
// SqliteStore::command_events turns this text back into a number, so both sides must keep the same
// form.
StoreResult<void> record_command_outcome(sqlite::Connection& connection,
                                         std::string_view session_id, std::string_view device_id,
                                         std::string_view command_id, std::uint64_t seq) {
  auto outcome = connection.prepare(
      "INSERT INTO commands (session_id, device_id, command_id, outcome) "
      "VALUES (?1, ?2, ?3, ?4)");
  SUPPORT_RETURN_IF_ERROR(outcome);
  outcome->text(1, session_id).text(2, device_id).text(3, command_id).blob(4, std::to_string(seq));
  return outcome->run();
}

// The order is fixed by the data: the outcome row needs the seq that insert_next assigns, and the
// attention record needs the finished event. A failing step returns at once with the earlier
// writes already executed on the connection; undoing them is left to whoever runs this function.
StoreResult<Event> append_command_event(sqlite::Connection& connection, std::string_view session_id,
                                        std::string_view device_id, std::string_view command_id,
                                        std::string_view kind, std::string payload) {
  auto event =
      insert_next(connection, session_id, kind, std::move(payload), std::string(command_id));
  SUPPORT_RETURN_IF_ERROR(event);
  auto stored = record_command_outcome(connection, session_id, device_id, command_id, event->seq);
  SUPPORT_RETURN_IF_ERROR(stored);
  auto recorded = record_event_attention(connection, *event, activity_now());
  SUPPORT_RETURN_IF_ERROR(recorded);
  return event;
}

// The key is session, device and command id together, so the same command id sent by another
// device counts as a different command.
StoreResult<bool> command_applied(sqlite::Connection& connection, std::string_view session_id,
                                  std::string_view device_id, std::string_view command_id) {
  auto known = connection.prepare(
      "SELECT EXISTS(SELECT 1 FROM commands "
      "WHERE session_id = ?1 AND device_id = ?2 AND command_id = ?3)");
  SUPPORT_RETURN_IF_ERROR(known);
  known->text(1, session_id).text(2, device_id).text(3, command_id);
  auto row = known->single();
  SUPPORT_RETURN_IF_ERROR(row);
  return row->boolean(0);
}

}  // namespace events
}  // namespace orbivel_agent::store
