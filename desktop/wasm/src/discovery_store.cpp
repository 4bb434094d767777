// The discovery cache as the page keeps it across reloads: replies folded in, and the whole
// cache written to and read from one stored text.
#include <utility>

#include "agent_protocol_contracts/discovery.hpp"
#include "json_out.hpp"
#include "orbivel_wasm/session_api.hpp"
#include "support/json/parse.hpp"

namespace orbivel_wasm {

namespace discovery = agent_protocol_contracts::discovery;

std::string WasmSessionManager::retain_discovery_reply(std::string_view method,
                                                       std::string_view reply) {
  auto changed = manager_.discovery().accept_reply(method, reply);
  if (!changed) return error_text(changed.error());
  return *changed ? "true" : "false";
}

std::string WasmSessionManager::cached_adapters() const {
  const auto& adapters = manager_.discovery().adapters();
  if (!adapters) return "null";
  return discovery::write_adapter_list(*adapters);
}

std::string WasmSessionManager::cached_adapter_models(std::string_view adapter_id,
                                                      std::string_view workspace_id) const {
  const discovery::AdapterModels* models = manager_.discovery().snapshot(adapter_id, workspace_id);
  if (!models) return "null";
  return discovery::write_adapter_models(*models);
}

// A cache larger than the stored form may hold keeps what fits: the adapter list first (or
// nothing when even that does not fit), then the model snapshots in key order, each that still
// fits. What is left out is asked for again after the next connect.
std::string WasmSessionManager::export_discovery_cache() const {
  const auto& cache = manager_.discovery();
  const std::string head =
      "{\"schema_version\":" + std::to_string(kDiscoveryCacheSchema) + ",\"adapters\":";
  const std::string middle = ",\"models\":[";
  const std::string tail = "]}";
  std::string adapters =
      cache.adapters() ? discovery::write_adapter_list(*cache.adapters()) : "null";
  std::size_t size = head.size() + adapters.size() + middle.size() + tail.size();
  if (size > kMaxStoredDiscoveryBytes) {
    adapters = "null";
    size = head.size() + adapters.size() + middle.size() + tail.size();
  }
  std::string models;
  for (const auto& [key, snapshot] : cache.snapshots()) {
    std::string one = discovery::write_adapter_models(snapshot);
    const std::size_t added = one.size() + (models.empty() ? 0 : 1);
    if (size + added > kMaxStoredDiscoveryBytes) continue;
    if (!models.empty()) models += ',';
    models += one;
    size += added;
  }
  return head + adapters + middle + models + tail;
}

std::string WasmSessionManager::restore_discovery_cache(std::string_view text) {
  if (text.size() > kMaxStoredDiscoveryBytes) return error_text(kCacheTooLarge);
  auto value = support::json::parse(text);
  if (!value || !value->is_object()) return error_text(kInvalidCache);
  const support::json::Value* schema = value->find("schema_version");
  if (!schema || !schema->if_u64()) return error_text(kInvalidCache);
  if (*schema->if_u64() != kDiscoveryCacheSchema) return error_text(kUnsupportedCache);

  std::optional<std::vector<discovery::AdapterDescriptor>> adapters;
  const support::json::Value* stored_adapters = value->find("adapters");
  if (!stored_adapters) return error_text(kInvalidCache);
  if (!stored_adapters->is_null()) {
    auto list = discovery::read_adapter_list(support::json::to_text(*stored_adapters));
    if (!list) return error_text(kInvalidCache);
    adapters = std::move(*list);
  }
  const support::json::Value* stored_models = value->find("models");
  if (!stored_models || !stored_models->is_array()) return error_text(kInvalidCache);
  std::vector<discovery::AdapterModels> snapshots;
  for (const support::json::Value& stored : *stored_models->if_array()) {
    auto snapshot = discovery::read_adapter_models(support::json::to_text(stored));
    if (!snapshot) return error_text(kInvalidCache);
    snapshots.push_back(std::move(*snapshot));
  }

  auto& cache = manager_.discovery();
  if (adapters) cache.set_adapters(std::move(*adapters));
  for (discovery::AdapterModels& snapshot : snapshots) (void)cache.accept(std::move(snapshot));
  // What was stored is older than anything the agent says next, whatever its revision.
  cache.clear_accepted_keys();
  return "null";
}

}  // namespace orbivel_wasm
