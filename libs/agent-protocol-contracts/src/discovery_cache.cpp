/*
 * Keeps the latest adapter list and a bounded set of model snapshots, one per pair of adapter id
 * and workspace id. Replies enter through accept_reply, which checks the size, parses by method
 * name and passes the result to set_adapters or accept. Snapshots leave when their adapter is no
 * longer listed or when room is needed for a new key. accepted_keys_ is kept in step with
 * snapshots_ on each insertion and removal here.
 */
#include "agent_protocol_contracts/discovery_cache.hpp"

namespace agent_protocol_contracts::discovery {

support::Expected<bool, std::string> DiscoveryCache::accept_reply(
    std::string_view method, std::span<const std::uint8_t> payload) {
  // Views the same bytes as characters without copying them, then applies the checks of the text
  // overload.
  return accept_reply(
      method, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

support::Expected<bool, std::string> DiscoveryCache::accept_reply(std::string_view method,
                                                                  std::string_view payload) {
  // Checked before the method so an oversized payload is never looked at.
  if (payload.size() > kMaxDiscoveryPayloadBytes) {
    // A payload of exactly kMaxDiscoveryPayloadBytes still passes.
    return support::unexpected(std::string(kPayloadTooLarge));
  }
  if (method == "adapters.list") {
    auto adapters = read_adapter_list(payload);
    if (!adapters) return support::unexpected(std::string(kInvalidAdapterList));
    set_adapters(std::move(*adapters));
    return true;
  }
  if (method == "adapter.models") {
    auto snapshot = read_adapter_models(payload);
    if (!snapshot) return support::unexpected(std::string(kInvalidSnapshot));
    // A readable snapshot can still give false, when accept finds it incomplete or older than the
    // stored one. An error is returned only for text that is too large or cannot be read.
    return accept(std::move(*snapshot));
  }
  return false;
}

void DiscoveryCache::set_adapters(std::vector<AdapterDescriptor> adapters) {
  std::set<std::string, std::less<>> listed;
  // The harness of a descriptor is compared with the adapter id, the first half of a snapshot key.
  // An empty list therefore removes every snapshot.
  for (const auto& adapter : adapters) listed.insert(adapter.harness);
  for (auto it = snapshots_.begin(); it != snapshots_.end();) {
    if (listed.contains(it->first.first)) {
      ++it;
      continue;
    }
    // Must come before the snapshot is erased, since it->first lives inside that entry.
    accepted_keys_.erase(it->first);
    it = snapshots_.erase(it);
  }
  adapters_ = std::move(adapters);
}

bool DiscoveryCache::accept(AdapterModels snapshot) {
  if (snapshot.schema_version != 2 || snapshot.id.empty() || snapshot.workspace_id.empty()) {
    return false;
  }
  // Copies the two ids because snapshot is still needed whole for the revision check and the final
  // move.
  Key key{snapshot.id, snapshot.workspace_id};
  const auto stored = snapshots_.find(key);
  // An equal revision replaces: the later arrival wins.
  if (accepted_keys_.contains(key) && stored != snapshots_.end() &&
      stored->second.revision > snapshot.revision) {
    // With revision 5 stored, 4 is refused while 5 and 6 replace it.
    return false;
  }
  // Only a new key can need room; replacing an entry leaves the size unchanged, even at the limit.
  if (stored == snapshots_.end() && snapshots_.size() >= kMaxDiscoverySnapshots) evict_one();
  // Has to precede the next line, which moves key away.
  accepted_keys_.insert(key);
  snapshots_.insert_or_assign(std::move(key), std::move(snapshot));
  return true;
}

// The first snapshot in key order that never completed discovery, else the one checked
// longest ago (the first in key order among equals).
void DiscoveryCache::evict_one() {
  auto victim = snapshots_.end();
  for (auto it = snapshots_.begin(); it != snapshots_.end(); ++it) {
    if (!it->second.checked_at) {
      victim = it;
      break;
    }
    if (victim == snapshots_.end() || *it->second.checked_at < *victim->second.checked_at) {
      victim = it;
    }
  }
  // Reached with no victim only when the map is empty.
  if (victim == snapshots_.end()) return;
  accepted_keys_.erase(victim->first);
  snapshots_.erase(victim);
}

const AdapterModels* DiscoveryCache::snapshot(std::string_view adapter_id,
                                              std::string_view workspace_id) const {
  const auto it = snapshots_.find(Key{std::string(adapter_id), std::string(workspace_id)});
  // The pointer refers into the cache, so do not keep it across accept or set_adapters, which may
  // replace or erase the entry.
  return it == snapshots_.end() ? nullptr : &it->second;
}

}  // namespace agent_protocol_contracts::discovery
