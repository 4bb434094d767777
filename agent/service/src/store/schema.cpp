/*
 * Opens the store's database and brings its layout up to date. open_with_attachment_root takes the
 * ownership lock, makes the file private, opens the connection, runs the schema steps in a fixed
 * order and creates the attachment directory; the resulting SqliteStore receives the connection
 * together with the lock. The steps run at every open, so each one has to create or change only
 * what is still missing. Work that must happen once, such as the attention replay, is tied to a
 * table or column that did not exist before.
 */
#include "store/schema.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "store/events.hpp"
#include "store/ownership_lock.hpp"
#include "store/projection.hpp"
#include "store/rows.hpp"
#include "support/files/directory.hpp"

namespace orbivel_agent::store::schema {
namespace {

// SQLite's name for a database without a file, for which there is nothing to lock or make private.
constexpr std::string_view kMemory = ":memory:";

// SQLite creates the database with 0644 and each journal with the database file's mode, so a
// database file made private before SQLite opens it keeps every journal private as well.
StoreResult<void> make_database_file_private(const std::string& path) {
  if (path.starts_with("file:")) return {};  // a URI: SQLite resolves it, not us
  // Handles both cases in one call: a new file starts with no access for group and others, and an
  // existing one is opened with its mode unchanged and corrected below.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return support::unexpected(system_error(errno));
  struct stat status {};
  int rc = ::fstat(fd, &status);
  // Removes the access of group and others and keeps the owner's bits: for 0644, the test gives
  // 0044, which is not zero, and the new mode is 0600. A file that is already private is left
  // alone.
  if (rc == 0 && (status.st_mode & 0077) != 0) rc = ::fchmod(fd, status.st_mode & 0700);
  // Saved before close, which may overwrite errno. The value means something only when rc reports
  // a failure.
  const StoreError failure = system_error(errno);
  ::close(fd);
  if (rc != 0) return support::unexpected(failure);
  return {};
}

// Describes the layout of a new database. IF NOT EXISTS leaves an older table as it is, so a
// column added to a table here also needs an entry in migrate_columns. The hidden column of
// workspaces comes from there alone, in new databases too.
StoreResult<void> create_tables(sqlite::Connection& connection) {
  return connection.execute(
      "CREATE TABLE IF NOT EXISTS events ("
      "  session_id TEXT NOT NULL, seq INTEGER NOT NULL, event_id TEXT NOT NULL,"
      "  kind TEXT NOT NULL, command_id TEXT, payload BLOB NOT NULL,"
      "  PRIMARY KEY (session_id, seq));"
      "CREATE TABLE IF NOT EXISTS commands ("
      "  session_id TEXT NOT NULL, device_id TEXT NOT NULL, command_id TEXT NOT NULL,"
      "  outcome BLOB NOT NULL, PRIMARY KEY (session_id, device_id, command_id));"
      "CREATE TABLE IF NOT EXISTS harness_sessions ("
      "  session_id TEXT PRIMARY KEY, adapter_id TEXT NOT NULL, workspace TEXT NOT NULL,"
      "  provider_session_id TEXT, adapter_state TEXT, model_id TEXT, reasoning_option_id TEXT,"
      "  active_turn_id TEXT, updated_at INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS workspaces ("
      "  workspace_id TEXT PRIMARY KEY, canonical_path TEXT UNIQUE NOT NULL, name TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS session_meta ("
      "  session_id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, harness TEXT NOT NULL,"
      "  title TEXT NOT NULL, updated_at INTEGER NOT NULL, trashed_at INTEGER,"
      "  purge_after INTEGER);"
      "CREATE TABLE IF NOT EXISTS deleted_sessions ("
      "  session_id TEXT PRIMARY KEY, deleted_at INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS agent_commands ("
      "  device_id TEXT NOT NULL, request_id TEXT NOT NULL, outcome BLOB NOT NULL,"
      "  PRIMARY KEY (device_id, request_id));"
      "CREATE TABLE IF NOT EXISTS attachments ("
      "  id TEXT PRIMARY KEY, session_id TEXT NOT NULL, owner_device_id TEXT NOT NULL,"
      "  idempotency_key TEXT NOT NULL, name TEXT NOT NULL, mime_type TEXT NOT NULL,"
      "  size_bytes INTEGER NOT NULL, sha256 TEXT NOT NULL, width INTEGER, height INTEGER,"
      "  status TEXT NOT NULL CHECK (status IN ('pending', 'complete', 'attached')),"
      "  created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL,"
      "  UNIQUE (session_id, owner_device_id, idempotency_key));"
      "CREATE INDEX IF NOT EXISTS attachments_session_status"
      "  ON attachments (session_id, status, expires_at);"
      "CREATE TABLE IF NOT EXISTS attachment_deletions (id TEXT PRIMARY KEY);"
      "CREATE TABLE IF NOT EXISTS attachment_turns ("
      "  session_id TEXT NOT NULL, attachment_id TEXT NOT NULL, turn_id TEXT NOT NULL,"
      "  PRIMARY KEY (session_id, attachment_id, turn_id));");
}

// The CHECK allows a single clock row, and INSERT OR IGNORE starts it at 0 without resetting the
// revision at later opens.
StoreResult<void> create_discovery_tables(sqlite::Connection& connection) {
  return connection.execute(
      "CREATE TABLE IF NOT EXISTS discovery_clock ("
      "  singleton INTEGER PRIMARY KEY CHECK (singleton = 1), revision INTEGER NOT NULL);"
      "INSERT OR IGNORE INTO discovery_clock (singleton, revision) VALUES (1, 0);"
      "CREATE TABLE IF NOT EXISTS discovery_generations ("
      "  harness TEXT PRIMARY KEY, generation INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS discovery_catalogs ("
      "  harness TEXT NOT NULL, workspace_id TEXT NOT NULL, fingerprint TEXT NOT NULL,"
      "  snapshot TEXT NOT NULL, PRIMARY KEY (harness, workspace_id));");
}

// Each migration adds what an older layout lacks; the table and column names are fixed here.
struct ColumnMigration {
  std::string_view table;
  // The absence of this column is the only sign that the action is due. The action must therefore
  // leave the column in place, or it would run at each open; for commands that would drop the
  // stored outcomes every time.
  std::string_view column;
  sqlite::Sql action;
};

// Needs create_tables to have run, because the actions alter or drop tables that must exist.
// Errors stop at the first failing action, and the next open resumes there, since finished ones
// are recognised by their columns.
StoreResult<void> migrate_columns(sqlite::Connection& connection) {
  const ColumnMigration migrations[] = {
      {"workspaces", "hidden",
       "ALTER TABLE workspaces ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0"},
      {"events", "command_id", "ALTER TABLE events ADD COLUMN command_id TEXT"},
      // The outcomes of the layout without devices cannot be told apart: they are dropped.
      {"commands", "device_id",
       "DROP TABLE commands;"
       "CREATE TABLE commands ("
       "  session_id TEXT NOT NULL, device_id TEXT NOT NULL, command_id TEXT NOT NULL,"
       "  outcome BLOB NOT NULL, PRIMARY KEY (session_id, device_id, command_id));"},
      {"harness_sessions", "reasoning_option_id",
       "ALTER TABLE harness_sessions ADD COLUMN reasoning_option_id TEXT"},
      {"session_meta", "trashed_at", "ALTER TABLE session_meta ADD COLUMN trashed_at INTEGER"},
      {"session_meta", "purge_after", "ALTER TABLE session_meta ADD COLUMN purge_after INTEGER"},
  };
  for (const ColumnMigration& migration : migrations) {
    auto exists = column_exists(connection, migration.table, migration.column);
    SUPPORT_RETURN_IF_ERROR(exists);
    if (*exists) continue;
    auto migrated = connection.execute(migration.action);
    if (!migrated) return migrated;
  }
  return {};
}

// Has to follow migrate_columns: the index uses purge_after, which an older session_meta gains
// only there. Sessions without a policy row get ask at revision 0, the same default that
// apply_permission_mode_command seeds when the row is missing.
StoreResult<void> create_permissions(sqlite::Connection& connection) {
  return connection.execute(
      "CREATE TABLE IF NOT EXISTS session_permissions ("
      "  session_id TEXT PRIMARY KEY, requested_mode TEXT NOT NULL DEFAULT 'ask',"
      "  effective_mode TEXT, revision INTEGER NOT NULL DEFAULT 0, applied_revision INTEGER,"
      "  receipt_json TEXT, apply_error TEXT, updated_at INTEGER NOT NULL DEFAULT 0);"
      "CREATE INDEX IF NOT EXISTS session_meta_purge_after ON session_meta (purge_after)"
      "  WHERE purge_after IS NOT NULL;"
      "INSERT OR IGNORE INTO session_permissions (session_id, requested_mode, revision)"
      "  SELECT session_id, 'ask', 0 FROM session_meta;");
}

struct ReplayedEvent {
  events::Event event;
  std::uint64_t session_updated_at = 0;
};

// Every stored event with its session's update time (0 without a session row). All rows are
// read before the first is applied: the replay appends closing events, and those are not
// replayed.
StoreResult<std::vector<ReplayedEvent>> events_to_replay(sqlite::Connection& connection) {
  auto statement = connection.prepare(
      "SELECT e.session_id, e.seq, e.event_id, e.kind, e.command_id, e.payload,"
      "  COALESCE(m.updated_at, 0) FROM events AS e"
      "  LEFT JOIN session_meta AS m ON m.session_id = e.session_id"
      "  ORDER BY e.session_id, e.seq");
  SUPPORT_RETURN_IF_ERROR(statement);
  std::vector<ReplayedEvent> replay;
  for (;;) {
    auto stepped = statement->step();
    SUPPORT_RETURN_IF_ERROR(stepped);
    if (!*stepped) return replay;
    auto event = rows::event(statement->row());
    SUPPORT_RETURN_IF_ERROR(event);
    // The six event columns take indexes 0 to 5, so the update time is at 6.
    auto updated_at = statement->row().u64(6);
    SUPPORT_RETURN_IF_ERROR(updated_at);
    replay.push_back({std::move(*event), *updated_at});
  }
}

// Brings a database that predates attention marks up to date, by passing every stored event
// through the bookkeeping once, with its session's update time as the time of the activity.
StoreResult<void> migrate_attention(sqlite::Connection& connection) {
  // The existence of session_attention is the sign that the replay was done, so the table and the
  // replayed marks must be committed together. A table committed alone would make the next open
  // skip the replay for good.
  auto transaction = sqlite::Transaction::begin(connection, sqlite::Begin::immediate);
  SUPPORT_RETURN_IF_ERROR(transaction);
  // Has to be asked before the CREATE TABLE below, after which the answer would be true in any
  // case.
  auto existed = column_exists(connection, "session_attention", "session_id");
  SUPPORT_RETURN_IF_ERROR(existed);
  // The triggers keep this table in step with session_meta from now on: a new session gets a row
  // that starts at its update time, and a deleted session takes its row along.
  auto created = connection.execute(
      "CREATE TABLE IF NOT EXISTS session_attention ("
      "  session_id TEXT PRIMARY KEY, last_activity_at INTEGER NOT NULL DEFAULT 0,"
      "  latest_attention_seq INTEGER NOT NULL DEFAULT 0,"
      "  last_read_seq INTEGER NOT NULL DEFAULT 0, activity_turn_id TEXT);"
      "CREATE TRIGGER IF NOT EXISTS remove_session_attention AFTER DELETE ON session_meta"
      " BEGIN DELETE FROM session_attention WHERE session_id = OLD.session_id; END;"
      "CREATE TRIGGER IF NOT EXISTS initialize_session_attention AFTER INSERT ON session_meta"
      " BEGIN"
      "  INSERT OR IGNORE INTO session_attention (session_id, last_activity_at)"
      "  VALUES (NEW.session_id, NEW.updated_at);"
      " END;");
  if (!created) return created;

  if (!*existed) {
    // The insert trigger does not reach sessions that are already there. Seeding them directly
    // also gives a row to sessions without any events, which the replay would not visit.
    auto seeded = connection.execute(
        "INSERT OR IGNORE INTO session_attention (session_id, last_activity_at)"
        "  SELECT session_id, updated_at FROM session_meta");
    if (!seeded) return seeded;

    auto replay = events_to_replay(connection);
    SUPPORT_RETURN_IF_ERROR(replay);
    for (const ReplayedEvent& replayed : *replay) {
      auto recorded = events::record_event_attention(
          connection, replayed.event, static_cast<std::int64_t>(replayed.session_updated_at));
      if (!recorded) return recorded;
    }
  }
  return transaction->commit();
}

}  // namespace

// A table that does not exist yields no rows and so gives false, which lets migrate_attention use
// this as a test for the table itself. Names are compared exactly, including case.
StoreResult<bool> column_exists(sqlite::Connection& connection, std::string_view table,
                                std::string_view column) {
  auto statement = connection.prepare("SELECT name FROM pragma_table_info(?1)");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, table);
  for (;;) {
    auto stepped = statement->step();
    SUPPORT_RETURN_IF_ERROR(stepped);
    if (!*stepped) return false;
    auto name = statement->row().text(0);
    SUPPORT_RETURN_IF_ERROR(name);
    if (*name == column) return true;
  }
}

StoreResult<SqliteStore> open_with_attachment_root(std::string_view database,
                                                   const std::filesystem::path& attachment_root) {
  const std::string path(database);
  // Stays null for an in-memory database. Otherwise it is handed to the store at the end, and an
  // earlier failure releases the lock on return.
  std::shared_ptr<OwnershipLock> ownership;
  if (database != kMemory) {
    // The lock file lies beside the database: "agent.db" is guarded by "agent.db.lock". It is
    // taken before anything else, so two processes cannot run the schema steps on the same path at
    // once.
    auto lock = OwnershipLock::acquire(fmt::format("{}.lock", database));
    SUPPORT_RETURN_IF_ERROR(lock);
    ownership = std::make_shared<OwnershipLock>(std::move(*lock));
    // Must come before SQLite opens the file. Besides the journal modes, closing a descriptor
    // drops the POSIX locks this process holds on that file, and those would include SQLite's own.
    auto made_private = make_database_file_private(path);
    SUPPORT_RETURN_IF_ERROR(made_private);
  }

  auto connection = sqlite::Connection::open(path);
  SUPPORT_RETURN_IF_ERROR(connection);
  // The order matters. create_tables comes first because later steps read or alter its tables.
  // history::initialize runs before migrate_columns, so its rebuild may not read a column that is
  // added there, such as events.command_id. create_permissions needs the migrated purge_after, and
  // migrate_attention reads command_id for its replay.
  for (auto step : {create_tables, history::initialize, create_discovery_tables, migrate_columns,
                    create_permissions, migrate_attention}) {
    auto done = step(*connection);
    SUPPORT_RETURN_IF_ERROR(done);
  }

  auto directory = support::files::create_private_directory(attachment_root);
  if (!directory) return support::unexpected(to_store_error(directory.error()));
  return SqliteStore(std::move(*connection), attachment_root, std::move(ownership));
}

}  // namespace orbivel_agent::store::schema
