// The model catalogs of adapters, one per (adapter, workspace), as the coordinator caches them.
//
// A client's "adapter.models" query is answered from this cache at once; a catalog that is
// missing, stale or asked to be refreshed is fetched from the adapter in the background and the
// result is pushed to every client as "adapter.models.changed". This header holds the cache's
// records and its two rules (when to refresh, what to evict); the coordinator owns the table.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "agent_protocol_contracts/discovery.hpp"
#include "coordinator/workspace.hpp"
#include "data_directory/error.hpp"
#include "harness/shared_bridge.hpp"
#include "support/expected.hpp"

namespace orbivel_agent::coordinator::discovery {

using agent_protocol_contracts::discovery::AdapterModels;

// At most this many (adapter, workspace) catalogs are held.
inline constexpr std::size_t kCacheCapacity = 128;
// A catalog fetched this long ago or longer is stale.
inline constexpr std::uint64_t kStaleAfterMs = 600'000;
// After a failed refresh, no refresh starts by itself for this long.
inline constexpr std::uint64_t kRetryAfterFailureMs = 30'000;

inline constexpr std::string_view kBusy = "Model discovery is busy. Try again shortly.";
inline constexpr std::string_view kDiscoveryTimedOut = "Model discovery timed out.";

struct CacheKey {
  std::string adapter_id;
  std::string workspace_id;
  bool operator==(const CacheKey&) const = default;
};

struct CacheKeyHash {
  std::size_t operator()(const CacheKey& key) const {
    return std::hash<std::string>{}(key.adapter_id) * 31 +
           std::hash<std::string>{}(key.workspace_id);
  }
};

// The cached state of one (adapter, workspace).
struct Entry {
  // What queries are answered with.
  AdapterModels catalog;
  // Present while a refresh runs: the revision it was started under. Only that refresh may
  // write its result back.
  std::optional<std::uint64_t> in_flight;
  // The launch hash of the adapter's process and the adapter's discovery generation, as
  // "<16 hex digits>:<generation>": a catalog belongs to exactly one of them.
  std::string fingerprint;
  // Wall-clock milliseconds; until then a failed refresh is not retried by itself. 0: no limit.
  std::uint64_t retry_not_before = 0;
};

using CatalogMap = std::unordered_map<CacheKey, Entry, CacheKeyHash>;

// Whether a query should start a refresh of `entry` at wall-clock `now_ms` (`asked`: the client
// asked for one). Never while one runs; always when asked; otherwise when never fetched or
// stale (fetched 600,000 ms ago or more, or in the future of a clock that went back), unless a
// failure blocks automatic refreshes until later.
bool wants_refresh(const Entry& entry, bool asked, std::uint64_t now_ms);

// The entry to drop to make room: of those without a refresh running, one never fetched, else
// the one fetched longest ago. Nothing when every entry is refreshing.
std::optional<CacheKey> eviction_candidate(const CatalogMap& catalogs);

// The count of a coordinator's background refreshes, which its shutdown waits for.
struct RefreshTasks;
std::shared_ptr<RefreshTasks> make_refresh_tasks();

// The fingerprint of a launch hash and a discovery generation.
std::string fingerprint(std::string_view launch_hash, std::uint64_t generation);

// The conversation with an adapter that yields its catalog for one workspace: the handshake,
// "health", then as far as the adapter advertises them its attachment limits, permission modes
// and models; when it lists no models, a provider session opened in the workspace (within
// `prepare_limit`) reports them and is closed again. The catalog has revision 0, no
// "checkedAt", and is not refreshing; the caller stamps it.
boost::asio::awaitable<support::Expected<AdapterModels, Error>> discover_models(
    std::string adapter_id, std::shared_ptr<harness::SharedBridge> bridge,
    WorkspaceDescriptor workspace, std::chrono::steady_clock::duration prepare_limit);

}  // namespace orbivel_agent::coordinator::discovery
