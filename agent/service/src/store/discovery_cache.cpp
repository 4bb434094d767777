/*
 * Keeps model listings as serialized snapshots in SQLite and finds them again by harness,
 * workspace and fingerprint. Beside them it maintains two kinds of counter: a generation for each
 * harness, raised whenever that harness's snapshots are dropped, and a single revision shared by
 * all. Each function enters the store separately, so no lock spans two calls, and a generation
 * read before a save may be outdated by the time of the save.
 */
#include "store/discovery_cache.hpp"

#include <utility>

#include "store/rows.hpp"

namespace orbivel_agent::store {

namespace discovery = agent_protocol_contracts::discovery;

StoreResult<std::optional<AdapterModels>> load_discovery(const SqliteStore& store,
                                                         std::string_view harness,
                                                         std::string_view workspace_id,
                                                         std::string_view fingerprint) {
  std::optional<std::string> snapshot;
  {
    // The lock lasts only for this block; the snapshot is copied out so that parsing it does not
    // keep other users of the connection waiting.
    auto locked = store.lock();
    auto statement = locked.connection().prepare(
        "SELECT snapshot FROM discovery_catalogs "
        "WHERE harness = ?1 AND workspace_id = ?2 AND fingerprint = ?3");
    SUPPORT_RETURN_IF_ERROR(statement);
    statement->text(1, harness).text(2, workspace_id).text(3, fingerprint);
    auto read = rows::optional_row(*statement, [](const sqlite::Row& row) { return row.text(0); });
    SUPPORT_RETURN_IF_ERROR(read);
    snapshot = std::move(*read);
  }
  if (!snapshot) return std::optional<AdapterModels>();
  auto models = discovery::read_adapter_models(*snapshot);
  // A snapshot that no longer parses counts as a miss, not an error, so the caller sees the same
  // result as for an absent row.
  if (!models) return std::optional<AdapterModels>();
  return std::optional<AdapterModels>(std::move(*models));
}

StoreResult<void> save_discovery(const SqliteStore& store, std::string_view fingerprint,
                                 const AdapterModels& models) {
  // Serialized before the lock is taken, to keep the locked part to the statement itself.
  const std::string snapshot = discovery::write_adapter_models(models);
  auto locked = store.lock();
  auto statement = locked.connection().prepare(
      "INSERT OR REPLACE INTO discovery_catalogs (harness, workspace_id, fingerprint, snapshot) "
      "VALUES (?1, ?2, ?3, ?4)");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, models.id).text(2, models.workspace_id).text(3, fingerprint).text(4, snapshot);
  return statement->run();
}

// A harness that was never invalidated has no row and reads as 0; its first invalidation makes
// that 1.
StoreResult<std::uint64_t> discovery_generation(const SqliteStore& store,
                                                std::string_view harness) {
  auto locked = store.lock();
  auto statement = locked.connection().prepare(
      "SELECT generation FROM discovery_generations WHERE harness = ?1");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, harness);
  auto generation =
      rows::optional_row(*statement, [](const sqlite::Row& row) { return row.u64(0); });
  SUPPORT_RETURN_IF_ERROR(generation);
  return generation->value_or(0);
}

StoreResult<std::vector<std::string>> invalidate_discovery(const SqliteStore& store,
                                                           std::string_view harness) {
  return store.write([&](sqlite::Connection& connection) -> StoreResult<std::vector<std::string>> {
    // The workspace ids are collected before the DELETE, since they are the return value and could
    // not be read afterwards.
    auto workspaces =
        connection.prepare("SELECT workspace_id FROM discovery_catalogs WHERE harness = ?1");
    SUPPORT_RETURN_IF_ERROR(workspaces);
    workspaces->text(1, harness);
    auto removed = rows::texts(*workspaces);
    SUPPORT_RETURN_IF_ERROR(removed);

    // The generation rises even when the harness has no snapshots, so a caller comparing
    // generations notices every successful invalidation.
    auto raise = connection.prepare(
        "INSERT INTO discovery_generations (harness, generation) VALUES (?1, 1) "
        "ON CONFLICT(harness) DO UPDATE SET generation = generation + 1");
    SUPPORT_RETURN_IF_ERROR(raise);
    raise->text(1, harness);
    auto raised = raise->run();
    SUPPORT_RETURN_IF_ERROR(raised);

    auto drop = connection.prepare("DELETE FROM discovery_catalogs WHERE harness = ?1");
    SUPPORT_RETURN_IF_ERROR(drop);
    drop->text(1, harness);
    auto dropped = drop->run();
    SUPPORT_RETURN_IF_ERROR(dropped);

    return removed;
  });
}

// Each successful call returns a new, higher number, because the increment and the read are one
// statement. single() expects the clock row with singleton = 1 to exist already; nothing here
// creates it.
StoreResult<std::uint64_t> next_discovery_revision(const SqliteStore& store) {
  auto locked = store.lock();
  auto statement = locked.connection().prepare(
      "UPDATE discovery_clock SET revision = revision + 1 WHERE singleton = 1 "
      "RETURNING revision");
  SUPPORT_RETURN_IF_ERROR(statement);
  auto row = statement->single();
  SUPPORT_RETURN_IF_ERROR(row);
  // The value is taken out before the next step, because SQLite keeps a row's columns valid only
  // until the statement is stepped again.
  auto revision = row->u64(0);
  SUPPORT_RETURN_IF_ERROR(revision);
  // RETURNING statements change the row only when stepped to their end.
  auto finished = statement->step();
  SUPPORT_RETURN_IF_ERROR(finished);
  return revision;
}

}  // namespace orbivel_agent::store
