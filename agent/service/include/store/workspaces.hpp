// The workspaces the coordinator knows: folders in which sessions run, each with the id the
// coordinator derived from its canonical path, a display name and whether the user hid it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/error.hpp"
#include "store/sqlite_store.hpp"

namespace orbivel_agent::store {

inline constexpr std::string_view kUnknownWorkspace = "unknown workspace";

struct WorkspaceRow {
  std::string workspace_id;
  std::string canonical_path;
  std::string name;
  bool hidden = false;

  bool operator==(const WorkspaceRow&) const = default;
};

// Creates a visible workspace, or gives an existing id its new path and name and keeps its
// hidden flag. A path another id already has fails with SQLite's constraint message.
StoreResult<void> save_workspace(const SqliteStore& store, std::string_view workspace_id,
                                 std::string_view canonical_path, std::string_view name);

// Every workspace, in no particular order; one unreadable row fails the whole load.
StoreResult<std::vector<WorkspaceRow>> load_workspaces(const SqliteStore& store);

// The agent-level request that hides or shows a workspace, idempotent per (device, request):
// true when it was carried out now (also when the flag already had that value), false when the
// request id was used before by this device, whatever flag it asks for now. An unknown
// workspace fails with kUnknownWorkspace and records nothing.
StoreResult<bool> set_workspace_visibility(const SqliteStore& store, std::string_view workspace_id,
                                           bool hidden, std::string_view device_id,
                                           std::string_view request_id);

}  // namespace orbivel_agent::store
