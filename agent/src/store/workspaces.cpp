/*
 * Stores the known workspaces and whether each is hidden. Saving and loading are single statements
 * under the store lock. Changing visibility is a command identified by device and request id: it
 * looks for an earlier record, updates the workspace and records the request in one transaction,
 * so a repeated request has no second effect.
 */
#include "store/workspaces.hpp"

#include <utility>

#include "store/agent_commands.hpp"

namespace orbivel_agent::store {
namespace {

// Works by column position, so the SELECT in load_workspaces must keep the order id, path, name,
// hidden.
StoreResult<WorkspaceRow> read_workspace(const sqlite::Row& row) {
  auto workspace_id = row.text(0);
  if (!workspace_id) return support::unexpected(std::move(workspace_id).error());
  auto canonical_path = row.text(1);
  if (!canonical_path) return support::unexpected(std::move(canonical_path).error());
  auto name = row.text(2);
  if (!name) return support::unexpected(std::move(name).error());
  auto hidden = row.boolean(3);
  if (!hidden) return support::unexpected(std::move(hidden).error());
  return WorkspaceRow{std::move(*workspace_id), std::move(*canonical_path), std::move(*name),
                      *hidden};
}

}  // namespace

StoreResult<void> save_workspace(const SqliteStore& store, std::string_view workspace_id,
                                 std::string_view canonical_path, std::string_view name) {
  auto locked = store.lock();
  // An existing workspace gets a new path and name but keeps its hidden flag, so saving it again
  // does not bring a hidden workspace back into view.
  auto statement = locked.connection().prepare(
      "INSERT INTO workspaces (workspace_id, canonical_path, name) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(workspace_id) DO UPDATE SET canonical_path = ?2, name = ?3");
  if (!statement) return support::unexpected(std::move(statement).error());
  statement->text(1, workspace_id).text(2, canonical_path).text(3, name);
  return statement->run();
}

StoreResult<std::vector<WorkspaceRow>> load_workspaces(const SqliteStore& store) {
  auto locked = store.lock();
  // Without an ORDER BY the order of the rows is not defined, so callers that need one must sort.
  auto statement = locked.connection().prepare(
      "SELECT workspace_id, canonical_path, name, hidden FROM workspaces");
  if (!statement) return support::unexpected(std::move(statement).error());
  std::vector<WorkspaceRow> out;
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) return support::unexpected(std::move(stepped).error());
    if (!*stepped) return out;
    auto row = read_workspace(statement->row());
    if (!row) return support::unexpected(std::move(row).error());
    out.push_back(std::move(*row));
  }
}

// Returns true when this call made the change and false when the same device had already sent this
// request id. An unknown workspace is an error.
StoreResult<bool> set_workspace_visibility(const SqliteStore& store, std::string_view workspace_id,
                                           bool hidden, std::string_view device_id,
                                           std::string_view request_id) {
  auto locked = store.lock();
  sqlite::Connection& connection = locked.connection();
  auto transaction = sqlite::Transaction::begin(connection);
  if (!transaction) return support::unexpected(std::move(transaction).error());
  auto earlier = agent_commands::recorded(connection, device_id, request_id);
  if (!earlier) return support::unexpected(std::move(earlier).error());
  // Only the ids are compared, so a repeat is ignored even if it names another workspace or the
  // opposite visibility.
  if (*earlier) return false;

  auto update = connection.prepare("UPDATE workspaces SET hidden = ?2 WHERE workspace_id = ?1");
  if (!update) return support::unexpected(std::move(update).error());
  update->text(1, workspace_id).integer(2, hidden ? 1 : 0);
  auto updated = update->run();
  if (!updated) return support::unexpected(std::move(updated).error());
  // SQLite counts the rows an UPDATE matched, even if the value stays the same. Hiding a workspace
  // that is already hidden thus gives 1, and 0 means there is no such id. Returning before the
  // insert below leaves the request id unrecorded.
  if (connection.changes() != 1) return fail(kUnknownWorkspace);

  // Part of the same transaction as the update, so the request is not marked as done without its
  // change.
  auto recorded = agent_commands::insert(connection, device_id, request_id, agent_commands::kOk);
  if (!recorded) return support::unexpected(std::move(recorded).error());
  auto committed = transaction->commit();
  if (!committed) return support::unexpected(std::move(committed).error());
  return true;
}

}  // namespace orbivel_agent::store
