/*
 * Stores the known workspaces and whether each is hidden. Saving and loading run directly under
 * the store's lock, while a change of visibility runs in store.write and is recorded by device and
 * request id, so that a repeated request has no second effect.
 */
#include "store/workspaces.hpp"

#include <utility>

#include "store/agent_commands.hpp"

namespace orbivel_agent::store {
namespace {

// Reads by position, in the column order of the SELECT in load_workspaces.
StoreResult<WorkspaceRow> read_workspace(const sqlite::Row& row) {
  auto workspace_id = row.text(0);
  SUPPORT_RETURN_IF_ERROR(workspace_id);
  auto canonical_path = row.text(1);
  SUPPORT_RETURN_IF_ERROR(canonical_path);
  auto name = row.text(2);
  SUPPORT_RETURN_IF_ERROR(name);
  auto hidden = row.boolean(3);
  SUPPORT_RETURN_IF_ERROR(hidden);
  return WorkspaceRow{std::move(*workspace_id), std::move(*canonical_path), std::move(*name),
                      *hidden};
}

}  // namespace

StoreResult<void> save_workspace(const SqliteStore& store, std::string_view workspace_id,
                                 std::string_view canonical_path, std::string_view name) {
  auto locked = store.lock();
  // Saving an existing id replaces its path and name but leaves hidden alone, so a workspace the
  // user has hidden stays hidden.
  auto statement = locked.connection().prepare(
      "INSERT INTO workspaces (workspace_id, canonical_path, name) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(workspace_id) DO UPDATE SET canonical_path = ?2, name = ?3");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, workspace_id).text(2, canonical_path).text(3, name);
  return statement->run();
}

StoreResult<std::vector<WorkspaceRow>> load_workspaces(const SqliteStore& store) {
  auto locked = store.lock();
  auto statement = locked.connection().prepare(
      "SELECT workspace_id, canonical_path, name, hidden FROM workspaces");
  SUPPORT_RETURN_IF_ERROR(statement);
  std::vector<WorkspaceRow> out;
  for (;;) {
    auto stepped = statement->step();
    SUPPORT_RETURN_IF_ERROR(stepped);
    if (!*stepped) return out;
    auto row = read_workspace(statement->row());
    SUPPORT_RETURN_IF_ERROR(row);
    out.push_back(std::move(*row));
  }
}

// True means that this call applied the change, false that the same request was recorded earlier
// and nothing was done.
StoreResult<bool> set_workspace_visibility(const SqliteStore& store, std::string_view workspace_id,
                                           bool hidden, std::string_view device_id,
                                           std::string_view request_id) {
  return store.write([&](sqlite::Connection& connection) -> StoreResult<bool> {
    auto earlier = agent_commands::recorded(connection, device_id, request_id);
    SUPPORT_RETURN_IF_ERROR(earlier);
    if (*earlier) return false;

    auto update = connection.prepare("UPDATE workspaces SET hidden = ?2 WHERE workspace_id = ?1");
    SUPPORT_RETURN_IF_ERROR(update);
    update->text(1, workspace_id).integer(2, hidden ? 1 : 0);
    auto updated = update->run();
    SUPPORT_RETURN_IF_ERROR(updated);
    // No matching row means an unknown id. The call fails before anything is recorded, so the same
    // request can succeed once the workspace exists. Setting the value a row already has still
    // counts as one change in SQLite.
    if (connection.changes() != 1) return fail(kUnknownWorkspace);

    auto recorded = agent_commands::insert(connection, device_id, request_id, agent_commands::kOk);
    SUPPORT_RETURN_IF_ERROR(recorded);
    return true;
  });
}

}  // namespace orbivel_agent::store
