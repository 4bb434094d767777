/*
 * Keeps adapter model listings in SQLite as serialized snapshots, looked up by harness, workspace
 * and fingerprint, beside a generation counter for each harness and one revision counter for the
 * whole store. A load needs all three key parts to match, so a changed fingerprint reads as a
 * miss. Invalidation drops a harness's snapshots and raises its generation in one transaction,
 * which gives a reader of the generation a different number afterwards. Each function takes the
 * store lock for itself, so nothing stays consistent across two separate calls.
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
  // Lives outside the block below so that the text outlives the statement and the lock; parsing
  // then runs without holding up other users of the store.
  std::optional<std::string> snapshot;
  {
    auto locked = store.lock();
    auto statement = locked.connection().prepare(
        "SELECT snapshot FROM discovery_catalogs "
        "WHERE harness = ?1 AND workspace_id = ?2 AND fingerprint = ?3");
    if (!statement) return support::unexpected(std::move(statement).error());
    statement->text(1, harness).text(2, workspace_id).text(3, fingerprint);
    auto read = rows::optional_row(*statement, [](const sqlite::Row& row) { return row.text(0); });
    if (!read) return support::unexpected(std::move(read).error());
    snapshot = std::move(*read);
  }
  if (!snapshot) return std::optional<AdapterModels>();
  auto models = discovery::read_adapter_models(*snapshot);
  // A snapshot that cannot be parsed counts as a miss, just like an absent row, so the caller sees
  // an error only when the database itself fails.
  if (!models) return std::optional<AdapterModels>();
  return std::optional<AdapterModels>(std::move(*models));
}

StoreResult<void> save_discovery(const SqliteStore& store, std::string_view fingerprint,
                                 const AdapterModels& models) {
  // Serialized before the lock is taken, which keeps the locked part down to the single insert.
  const std::string snapshot = discovery::write_adapter_models(models);
  auto locked = store.lock();
  auto statement = locked.connection().prepare(
      "INSERT OR REPLACE INTO discovery_catalogs (harness, workspace_id, fingerprint, snapshot) "
      "VALUES (?1, ?2, ?3, ?4)");
  if (!statement) return support::unexpected(std::move(statement).error());
  // The harness column is filled from models.id, so load_discovery finds this row only when its
  // harness argument equals that id.
  statement->text(1, models.id).text(2, models.workspace_id).text(3, fingerprint).text(4, snapshot);
  return statement->run();
}

StoreResult<std::uint64_t> discovery_generation(const SqliteStore& store,
                                                std::string_view harness) {
  auto locked = store.lock();
  auto statement = locked.connection().prepare(
      "SELECT generation FROM discovery_generations WHERE harness = ?1");
  if (!statement) return support::unexpected(std::move(statement).error());
  statement->text(1, harness);
  auto generation =
      rows::optional_row(*statement, [](const sqlite::Row& row) { return row.u64(0); });
  if (!generation) return support::unexpected(std::move(generation).error());
  // A harness that was never invalidated has no row and reads as 0. The first invalidation inserts
  // 1, so even that one is visible as a change.
  return generation->value_or(0);
}

StoreResult<std::vector<std::string>> invalidate_discovery(const SqliteStore& store,
                                                           std::string_view harness) {
  auto locked = store.lock();
  sqlite::Connection& connection = locked.connection();
  auto transaction = sqlite::Transaction::begin(connection);
  if (!transaction) return support::unexpected(std::move(transaction).error());

  // Read before the delete below, which would otherwise leave nothing to report. There is no
  // DISTINCT, so a workspace with several matching rows is listed once for each of them.
  auto workspaces =
      connection.prepare("SELECT workspace_id FROM discovery_catalogs WHERE harness = ?1");
  if (!workspaces) return support::unexpected(std::move(workspaces).error());
  workspaces->text(1, harness);
  auto removed = rows::texts(*workspaces);
  if (!removed) return support::unexpected(std::move(removed).error());

  // The first invalidation stores 1 and later ones add 1, giving 1, 2, 3. This happens even when
  // no snapshot was cached for the harness.
  auto raise = connection.prepare(
      "INSERT INTO discovery_generations (harness, generation) VALUES (?1, 1) "
      "ON CONFLICT(harness) DO UPDATE SET generation = generation + 1");
  if (!raise) return support::unexpected(std::move(raise).error());
  raise->text(1, harness);
  auto raised = raise->run();
  if (!raised) return support::unexpected(std::move(raised).error());

  auto drop = connection.prepare("DELETE FROM discovery_catalogs WHERE harness = ?1");
  if (!drop) return support::unexpected(std::move(drop).error());
  drop->text(1, harness);
  auto dropped = drop->run();
  if (!dropped) return support::unexpected(std::move(dropped).error());

  auto committed = transaction->commit();
  if (!committed) return support::unexpected(std::move(committed).error());
  return removed;
}

StoreResult<std::uint64_t> next_discovery_revision(const SqliteStore& store) {
  auto locked = store.lock();
  // Raising and reading the counter in one statement means two callers cannot be handed the same
  // revision. The row with singleton = 1 must already exist, because an UPDATE does not create it.
  auto statement = locked.connection().prepare(
      "UPDATE discovery_clock SET revision = revision + 1 WHERE singleton = 1 "
      "RETURNING revision");
  if (!statement) return support::unexpected(std::move(statement).error());
  auto row = statement->single();
  if (!row) return support::unexpected(std::move(row).error());
  // Taken before the extra step below, since a row's columns can be read only while the statement
  // still stands on that row.
  auto revision = row->u64(0);
  if (!revision) return support::unexpected(std::move(revision).error());
  // RETURNING statements change the row only when stepped to their end.
  auto finished = statement->step();
  if (!finished) return support::unexpected(std::move(finished).error());
  return revision;
}

}  // namespace orbivel_agent::store
