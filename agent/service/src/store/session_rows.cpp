/*
 * Reads and writes session metadata rows and the recorded outcomes of agent commands, both held in
 * SQLite. Reads take the store's lock, prepare a query on the locked connection and copy the
 * columns out by position. Writes pass a callback to the store, which hands it a connection; the
 * callback returns at the first error, so later statements do not run. Creating a session records
 * its outcome along with the row, finalizing replaces that outcome and may delete the session, and
 * renaming first looks for an outcome already recorded under the same device and request.
 */
#include "store/session_rows.hpp"

#include <utility>

#include "store/agent_commands.hpp"
#include "store/events.hpp"
#include "store/rows.hpp"
#include "store/unix_time.hpp"

namespace orbivel_agent::store {
namespace {

// The order here is a contract with read_meta_row, which reads by index: session_id is 0 and
// purge_after is 5. It is a macro so that it joins the neighbouring literals at compile time,
// since prepare() keys its cache on the address of a literal.
#define ORBIVEL_SESSION_META_COLUMNS \
  "session_id, workspace_id, harness, title, trashed_at, purge_after"

// Expects a row selected with ORBIVEL_SESSION_META_COLUMNS. The first four columns must hold TEXT,
// so a NULL title is an error; the two trash stamps may be NULL and then come back as empty
// optionals.
StoreResult<SessionMetaRow> read_meta_row(const sqlite::Row& row) {
  auto session_id = row.text(0);
  SUPPORT_RETURN_IF_ERROR(session_id);
  auto workspace_id = row.text(1);
  SUPPORT_RETURN_IF_ERROR(workspace_id);
  auto harness = row.text(2);
  SUPPORT_RETURN_IF_ERROR(harness);
  auto title = row.text(3);
  SUPPORT_RETURN_IF_ERROR(title);
  auto trashed_at = row.optional_i64(4);
  SUPPORT_RETURN_IF_ERROR(trashed_at);
  auto purge_after = row.optional_i64(5);
  SUPPORT_RETURN_IF_ERROR(purge_after);
  return SessionMetaRow{std::move(*session_id),
                        std::move(*workspace_id),
                        std::move(*harness),
                        std::move(*title),
                        *trashed_at,
                        *purge_after};
}

// Inserts the row or overwrites its workspace, harness, title and updated_at; the trash stamps
// are never touched here.
StoreResult<void> upsert_meta(sqlite::Connection& connection, std::string_view session_id,
                              std::string_view workspace_id, std::string_view harness,
                              std::string_view title) {
  // The upsert updates the existing row in place. INSERT OR REPLACE would delete it and insert a
  // new one, losing the columns not named here. Numbered parameters let the insert and the update
  // share one set of bindings.
  auto statement = connection.prepare(
      "INSERT INTO session_meta (session_id, workspace_id, harness, title, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(session_id) DO UPDATE SET workspace_id = ?2, "
      "harness = ?3, title = ?4, updated_at = ?5");
  SUPPORT_RETURN_IF_ERROR(statement);
  // The binds return no error of their own; the first failure is kept in the statement and comes
  // back from run().
  statement->text(1, session_id)
      .text(2, workspace_id)
      .text(3, harness)
      .text(4, title)
      .integer(5, harness_sessions::unix_now_millis());
  return statement->run();
}

}  // namespace

// The query does not look at trashed_at, so a trashed session is found like any other.
StoreResult<std::optional<SessionMeta>> get_session_meta(const SqliteStore& store,
                                                         std::string_view session_id) {
  // Declared before the statement so that it is destroyed after it: the statement goes back to the
  // connection's cache while the lock is still held. The other readers here rely on the same
  // order.
  auto locked = store.lock();
  auto statement = locked.connection().prepare(
      "SELECT workspace_id, harness, title FROM session_meta WHERE session_id = ?1");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id);
  return rows::optional_row(*statement, [](const sqlite::Row& row) -> StoreResult<SessionMeta> {
    auto workspace_id = row.text(0);
    SUPPORT_RETURN_IF_ERROR(workspace_id);
    auto harness = row.text(1);
    SUPPORT_RETURN_IF_ERROR(harness);
    auto title = row.text(2);
    SUPPORT_RETURN_IF_ERROR(title);
    return SessionMeta{std::move(*workspace_id), std::move(*harness), std::move(*title)};
  });
}

StoreResult<std::optional<SessionMetaRow>> get_session_meta_row(const SqliteStore& store,
                                                                std::string_view session_id) {
  auto locked = store.lock();
  auto statement = locked.connection().prepare("SELECT " ORBIVEL_SESSION_META_COLUMNS
                                               " FROM session_meta WHERE session_id = ?1");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id);
  return rows::optional_row(*statement, read_meta_row);
}

// Returns trashed sessions too, in whatever order SQLite yields them, as there is neither a filter
// nor an ORDER BY. One unreadable row fails the whole load, and the rows gathered so far are
// dropped.
StoreResult<std::vector<SessionMetaRow>> load_session_meta_rows(const SqliteStore& store) {
  auto locked = store.lock();
  auto statement =
      locked.connection().prepare("SELECT " ORBIVEL_SESSION_META_COLUMNS " FROM session_meta");
  SUPPORT_RETURN_IF_ERROR(statement);
  std::vector<SessionMetaRow> out;
  for (;;) {
    auto stepped = statement->step();
    SUPPORT_RETURN_IF_ERROR(stepped);
    // False means the query is exhausted; an empty table gets here on the first pass and yields an
    // empty vector.
    if (!*stepped) return out;
    auto row = read_meta_row(statement->row());
    SUPPORT_RETURN_IF_ERROR(row);
    out.push_back(std::move(*row));
  }
}

StoreResult<void> save_session_meta(const SqliteStore& store, std::string_view session_id,
                                    std::string_view workspace_id, std::string_view harness,
                                    std::string_view title) {
  // One transaction, so a session row never stands without its permission row.
  return store.write_session(session_id, [&](sqlite::Connection& connection) -> StoreResult<void> {
    auto saved = upsert_meta(connection, session_id, workspace_id, harness, title);
    if (!saved) return saved;
    // OR IGNORE leaves a conflicting permission row alone. A new session starts at 'ask' with
    // revision 0, while saving one whose row is already at revision 3 keeps that revision and its
    // mode.
    auto seed = connection.prepare(
        "INSERT OR IGNORE INTO session_permissions (session_id, requested_mode, revision) "
        "VALUES (?1, 'ask', 0)");
    SUPPORT_RETURN_IF_ERROR(seed);
    seed->text(1, session_id);
    return seed->run();
  });
}

// Takes the lock for a standalone read. rename_session_with_outcome calls the same lookup directly
// on the connection it is given, inside its own write.
StoreResult<std::optional<std::string>> agent_command_outcome(const SqliteStore& store,
                                                              std::string_view device_id,
                                                              std::string_view request_id) {
  auto locked = store.lock();
  return agent_commands::outcome(locked.connection(), device_id, request_id);
}

StoreResult<std::vector<AgentCommandOutcome>> agent_command_outcomes(const SqliteStore& store) {
  auto locked = store.lock();
  auto statement =
      locked.connection().prepare("SELECT device_id, request_id, outcome FROM agent_commands");
  SUPPORT_RETURN_IF_ERROR(statement);
  std::vector<AgentCommandOutcome> out;
  for (;;) {
    auto stepped = statement->step();
    SUPPORT_RETURN_IF_ERROR(stepped);
    if (!*stepped) return out;
    // The accessors return copies, so the values outlive the next step(), which moves the
    // statement off this row.
    const sqlite::Row row = statement->row();
    auto device_id = row.text(0);
    SUPPORT_RETURN_IF_ERROR(device_id);
    auto request_id = row.text(1);
    SUPPORT_RETURN_IF_ERROR(request_id);
    // bytes() accepts only BLOB storage, so writers of this column must bind with blob(), as the
    // statements below do; an outcome bound with text() would fail here.
    auto outcome = row.bytes(2);
    SUPPORT_RETURN_IF_ERROR(outcome);
    out.push_back({std::move(*device_id), std::move(*request_id), std::move(*outcome)});
  }
}

// Stores the session row and the command's outcome in a single write_session call, so that the two
// are saved together. finalize_session_create can later overwrite the outcome under the same
// device and request ids.
StoreResult<void> insert_session_with_outcome(const SqliteStore& store, std::string_view session_id,
                                              std::string_view workspace_id,
                                              std::string_view harness, std::string_view title,
                                              std::string_view device_id,
                                              std::string_view request_id,
                                              std::string_view outcome) {
  return store.write_session(session_id, [&](sqlite::Connection& connection) -> StoreResult<void> {
    auto saved = upsert_meta(connection, session_id, workspace_id, harness, title);
    if (!saved) return saved;
    // OR REPLACE lets a repeated device and request pair overwrite its earlier outcome, unlike the
    // rename below, which replays it.
    auto record = connection.prepare(
        "INSERT OR REPLACE INTO agent_commands (device_id, request_id, outcome) "
        "VALUES (?1, ?2, ?3)");
    SUPPORT_RETURN_IF_ERROR(record);
    record->text(1, device_id).text(2, request_id).blob(3, outcome);
    return record->run();
  });
}

// Replaces the outcome stored for the device and request and, when remove_session is set, deletes
// the session's rows in the same write. The UPDATE adds no row: a pair that was not recorded
// before stays unrecorded, and the call still succeeds.
StoreResult<void> finalize_session_create(const SqliteStore& store, std::string_view session_id,
                                          std::string_view device_id, std::string_view request_id,
                                          std::string_view outcome, bool remove_session) {
  return store.write([&](sqlite::Connection& connection) -> StoreResult<void> {
    auto record = connection.prepare(
        "UPDATE agent_commands SET outcome = ?3 WHERE device_id = ?1 AND request_id = ?2");
    SUPPORT_RETURN_IF_ERROR(record);
    record->text(1, device_id).text(2, request_id).blob(3, outcome);
    auto recorded = record->run();
    if (!recorded) return recorded;
    if (remove_session) {
      auto meta = connection.prepare("DELETE FROM session_meta WHERE session_id = ?1");
      SUPPORT_RETURN_IF_ERROR(meta);
      meta->text(1, session_id);
      auto removed = meta->run();
      if (!removed) return removed;
      // Matching no row counts as success, so a session that has no harness binding can be removed
      // as well.
      auto harness = connection.prepare("DELETE FROM harness_sessions WHERE session_id = ?1");
      SUPPORT_RETURN_IF_ERROR(harness);
      harness->text(1, session_id);
      auto unbound = harness->run();
      if (!unbound) return unbound;
    }
    return {};
  });
}

// Gives one of three results: Replayed when the request already has an outcome, UnknownSession
// when no row has this id, or Applied once both the title and the outcome are written.
StoreResult<RenameOutcome> rename_session_with_outcome(
    const SqliteStore& store, std::string_view session_id, std::string_view title,
    std::string_view device_id, std::string_view request_id, std::string_view outcome) {
  return store.write_session(
      session_id, [&](sqlite::Connection& connection) -> StoreResult<RenameOutcome> {
        auto earlier = agent_commands::outcome(connection, device_id, request_id);
        SUPPORT_RETURN_IF_ERROR(earlier);
        // Checked before the title is touched, so a late retry cannot undo newer work: if request
        // 1 sets "A", request 2 sets "B" and request 1 arrives again, it gets its stored outcome
        // and the title stays "B".
        if (*earlier) return RenameOutcome(rename_outcome::Replayed{std::move(**earlier)});

        auto rename = connection.prepare(
            "UPDATE session_meta SET title = ?2, updated_at = ?3 WHERE session_id = ?1");
        SUPPORT_RETURN_IF_ERROR(rename);
        rename->text(1, session_id).text(2, title).integer(3, harness_sessions::unix_now_millis());
        auto renamed = rename->run();
        SUPPORT_RETURN_IF_ERROR(renamed);
        // Must be read before another write runs, since changes() reports the latest one. SQLite
        // counts matched rows, so setting the same title again still gives 1. Returning here skips
        // the insert below, so an unknown session leaves no outcome and a retry is evaluated
        // afresh.
        if (connection.changes() != 1) return RenameOutcome(rename_outcome::UnknownSession{});

        auto recorded = agent_commands::insert(connection, device_id, request_id, outcome);
        SUPPORT_RETURN_IF_ERROR(recorded);
        return RenameOutcome(rename_outcome::Applied{});
      });
}

}  // namespace orbivel_agent::store
