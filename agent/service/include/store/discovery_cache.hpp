// The persistent discovery cache: the last model catalog snapshot (`AdapterModels`) of each
// (adapter, workspace), stored under the fingerprint the coordinator built for it, with two
// counters beside it: a generation per adapter, raised whenever the adapter's snapshots are
// thrown away so that answers obtained before are recognisably stale, and one global revision
// from which every published snapshot takes its `revision`.
//
// Snapshots are encoded before and decoded after the connection lock is held, since every store
// operation of the agent shares that lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_protocol_contracts/discovery.hpp"
#include "store/error.hpp"
#include "store/sqlite_store.hpp"

namespace orbivel_agent::store {

using agent_protocol_contracts::discovery::AdapterModels;

// The snapshot of (harness, workspace) saved under exactly `fingerprint`, or none. A stored text
// that no longer reads counts as missing.
StoreResult<std::optional<AdapterModels>> load_discovery(const SqliteStore& store,
                                                         std::string_view harness,
                                                         std::string_view workspace_id,
                                                         std::string_view fingerprint);

// Stores `models` for (models.id, models.workspace_id), replacing the pair's earlier snapshot.
StoreResult<void> save_discovery(const SqliteStore& store, std::string_view fingerprint,
                                 const AdapterModels& models);

// How many times the adapter's snapshots were invalidated; 0 for an adapter never invalidated.
StoreResult<std::uint64_t> discovery_generation(const SqliteStore& store, std::string_view harness);

// In one transaction: raises the adapter's generation (also when it had no snapshot), removes
// all its snapshots and returns their workspace ids, in no particular order.
StoreResult<std::vector<std::string>> invalidate_discovery(const SqliteStore& store,
                                                           std::string_view harness);

// The next revision, shared by all adapters and workspaces: 1 on a new database, never reused.
StoreResult<std::uint64_t> next_discovery_revision(const SqliteStore& store);

}  // namespace orbivel_agent::store
