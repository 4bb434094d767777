// The event log of the EventStore interface: appends, idempotent commands and log reads.
#include <charconv>
#include <limits>
#include <utility>

#include "store/events.hpp"
#include "store/rows.hpp"
#include "store/sqlite_store.hpp"

namespace orbivel_agent::store {
namespace {

// Upper bound on the rows one events_window call returns, whatever the caller asks for: a limit of
// 500 yields at most 200.
constexpr std::uint64_t kWindowLimit = 200;

// A stored outcome as a seq: an optional "+", then decimal digits only, without overflow.
std::optional<std::uint64_t> outcome_seq(std::string_view outcome) {
  // std::from_chars does not accept a leading plus, so one is removed here. "+12" becomes 12,
  // while "++12" still starts with a plus afterwards and is rejected.
  if (!outcome.empty() && outcome.front() == '+') outcome.remove_prefix(1);
  // Covers both an empty outcome and a lone "+".
  if (outcome.empty()) return std::nullopt;
  std::uint64_t seq = 0;
  const char* end = outcome.data() + outcome.size();
  auto [stop, error] = std::from_chars(outcome.data(), end, seq);
  // from_chars stops quietly at the first character that is not a digit, so "12x" would pass as 12
  // without the check on stop. A number too large for 64 bits, or one with a minus sign, is
  // reported through error.
  if (error != std::errc() || stop != end) return std::nullopt;
  return seq;
}

}  // namespace

// Adds one event to a session's log, with the check, the insert and the attention update in a
// single transaction. Unlike apply_event_command, it makes no check of its own for an earlier use
// of command_id; the id is just handed on to be stored with the event.
StoreResult<Event> SqliteStore::append(std::string_view session_id, std::string_view event_kind,
                                       std::string payload, std::optional<std::string> command_id) {
  auto locked = lock();
  sqlite::Connection& connection = locked.connection();
  auto transaction = sqlite::Transaction::begin(connection);
  if (!transaction) return support::unexpected(std::move(transaction).error());
  // Checked inside the transaction that also inserts, so the session state that was approved is
  // the state the event is written against.
  auto writable = ensure_session_writable(connection, session_id);
  if (!writable) return support::unexpected(std::move(writable).error());
  auto event = events::insert_next(connection, session_id, event_kind, std::move(payload),
                                   std::move(command_id));
  if (!event) return event;
  // Needs the finished event, so it follows the insert. It also precedes the commit, so a failure
  // here is returned instead of a committed event.
  auto recorded = events::record_event_attention(connection, *event, events::activity_now());
  if (!recorded) return support::unexpected(std::move(recorded).error());
  auto committed = transaction->commit();
  if (!committed) return support::unexpected(std::move(committed).error());
  return event;
}

// Applies a command at most once for each combination of session, device and command id; the same
// id sent from another device counts as a new command. The event and the outcome row that marks
// the command as done are committed together, so a repeat cannot find one without the other. A
// repeat gets AlreadyApplied, which carries no event; command_events can fetch the one from the
// first run.
StoreResult<AppliedCommand> SqliteStore::apply_event_command(std::string_view session_id,
                                                             std::string_view device_id,
                                                             std::string_view command_id,
                                                             std::string_view event_kind,
                                                             std::string payload) {
  auto locked = lock();
  sqlite::Connection& connection = locked.connection();
  auto transaction = sqlite::Transaction::begin(connection);
  if (!transaction) return support::unexpected(std::move(transaction).error());
  // Refused before the key is looked at: a repeat to a trashed session gets the refusal.
  auto writable = ensure_session_writable(connection, session_id);
  if (!writable) return support::unexpected(std::move(writable).error());

  auto known = connection.prepare(
      "SELECT EXISTS(SELECT 1 FROM commands "
      "WHERE session_id = ?1 AND device_id = ?2 AND command_id = ?3)");
  if (!known) return support::unexpected(std::move(known).error());
  known->text(1, session_id).text(2, device_id).text(3, command_id);
  auto row = known->single();
  if (!row) return support::unexpected(std::move(row).error());
  auto exists = row->boolean(0);
  if (!exists) return support::unexpected(std::move(exists).error());
  // Nothing has been written at this point, so the transaction is left without a commit.
  if (*exists) return AppliedCommand(AlreadyApplied{});

  auto event = events::insert_next(connection, session_id, event_kind, std::move(payload),
                                   std::string(command_id));
  if (!event) return support::unexpected(std::move(event).error());
  // The outcome recorded is the new event's seq, so this has to come after the insert.
  // command_events later parses that value to find the event again.
  auto stored =
      events::record_command_outcome(connection, session_id, device_id, command_id, event->seq);
  if (!stored) return support::unexpected(std::move(stored).error());
  auto recorded = events::record_event_attention(connection, *event, events::activity_now());
  if (!recorded) return support::unexpected(std::move(recorded).error());
  auto committed = transaction->commit();
  if (!committed) return support::unexpected(std::move(committed).error());
  return AppliedCommand(std::move(*event));
}

// The cursor is exclusive: after_seq 7 starts at the first stored event above 7. The number of
// rows is not limited here, so a long log is read into memory whole; events_window is the bounded
// form.
StoreResult<std::vector<Event>> SqliteStore::events_after(std::string_view session_id,
                                                          std::uint64_t after_seq) {
  auto locked = lock();
  auto statement =
      locked.connection().prepare("SELECT " ORBIVEL_STORE_EVENT_COLUMNS
                                  " FROM events WHERE session_id = ?1 AND seq > ?2 ORDER BY seq");
  if (!statement) return support::unexpected(std::move(statement).error());
  statement->text(1, session_id).unsigned_integer(2, after_seq);
  return rows::events(*statement);
}

// Bounded form of events_after. To page through a log, pass the seq of the last event received as
// the next after_seq; an empty result for a nonzero limit means the end has been reached.
StoreResult<std::vector<Event>> SqliteStore::events_window(std::string_view session_id,
                                                           std::uint64_t after_seq,
                                                           std::uint64_t limit) {
  limit = std::min(limit, kWindowLimit);
  // Answered without touching the lock or the database.
  if (limit == 0) return std::vector<Event>();
  auto locked = lock();
  auto statement = locked.connection().prepare(
      "SELECT " ORBIVEL_STORE_EVENT_COLUMNS
      " FROM events WHERE session_id = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3");
  if (!statement) return support::unexpected(std::move(statement).error());
  statement->text(1, session_id).unsigned_integer(2, after_seq).unsigned_integer(3, limit);
  return rows::events(*statement);
}

StoreResult<std::uint64_t> SqliteStore::latest_cursor(std::string_view session_id) {
  auto locked = lock();
  // MAX over no rows is NULL, which COALESCE turns into 0. An empty or unknown session therefore
  // gives cursor 0, not an error.
  auto statement =
      locked.connection().prepare("SELECT COALESCE(MAX(seq), 0) FROM events WHERE session_id = ?1");
  if (!statement) return support::unexpected(std::move(statement).error());
  statement->text(1, session_id);
  auto row = statement->single();
  if (!row) return support::unexpected(std::move(row).error());
  return row->u64(0);
}

// Tells three cases apart: a failed read is an error, a command with no row is an empty optional,
// and a recorded one gives its stored outcome unparsed.
StoreResult<std::optional<std::string>> SqliteStore::command_outcome(std::string_view session_id,
                                                                     std::string_view device_id,
                                                                     std::string_view command_id) {
  auto locked = lock();
  auto statement = locked.connection().prepare(
      "SELECT outcome FROM commands WHERE session_id = ?1 AND device_id = ?2 AND command_id = ?3");
  if (!statement) return support::unexpected(std::move(statement).error());
  statement->text(1, session_id).text(2, device_id).text(3, command_id);
  return rows::optional_row(*statement, [](const sqlite::Row& row) { return row.bytes(0); });
}

// Finds the event a command produced in two steps under one lock: the command's outcome is parsed
// as a seq, then the event with that seq is read. An outcome of "42" leads to event 42 of the same
// session. An unknown command, an outcome that is no number and a seq without an event all give an
// empty list, not an error.
StoreResult<std::vector<Event>> SqliteStore::command_events(std::string_view session_id,
                                                            std::string_view device_id,
                                                            std::string_view command_id) {
  auto locked = lock();
  sqlite::Connection& connection = locked.connection();
  auto outcome_read = connection.prepare(
      "SELECT outcome FROM commands WHERE session_id = ?1 AND device_id = ?2 AND command_id = ?3");
  if (!outcome_read) return support::unexpected(std::move(outcome_read).error());
  outcome_read->text(1, session_id).text(2, device_id).text(3, command_id);
  auto outcome =
      rows::optional_row(*outcome_read, [](const sqlite::Row& row) { return row.bytes(0); });
  if (!outcome) return support::unexpected(std::move(outcome).error());
  // The outer result has already been checked for failure; this tests the optional inside it,
  // which is empty when the command was never recorded.
  if (!*outcome) return std::vector<Event>();
  const std::optional<std::uint64_t> seq = outcome_seq(**outcome);
  // A seq no stored event can have (beyond the signed range) names no event.
  if (!seq || *seq > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::vector<Event>();
  }
  auto statement = connection.prepare("SELECT " ORBIVEL_STORE_EVENT_COLUMNS
                                      " FROM events WHERE session_id = ?1 AND seq = ?2");
  if (!statement) return support::unexpected(std::move(statement).error());
  statement->text(1, session_id).unsigned_integer(2, *seq);
  return rows::events(*statement);
}

}  // namespace orbivel_agent::store
