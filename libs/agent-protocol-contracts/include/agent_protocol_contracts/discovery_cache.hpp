// A client's memory of what one agent said about its adapters: the latest adapter list and the
// latest AdapterModels snapshot of each (adapter, workspace) pair.
//
// Replies and notifications are folded in alike, and late or reordered messages never roll an
// accepted snapshot back. Reads are bounded (4 MiB per payload) and so is memory (64 snapshots).
// A plain single-owner value: no locks, no threads, no input or output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_protocol_contracts/discovery.hpp"
#include "support/expected.hpp"

namespace agent_protocol_contracts::discovery {

inline constexpr std::size_t kMaxDiscoveryPayloadBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxDiscoverySnapshots = 64;

inline constexpr std::string_view kPayloadTooLarge = "Discovery snapshot is too large.";
inline constexpr std::string_view kInvalidAdapterList = "Invalid adapter list.";
inline constexpr std::string_view kInvalidSnapshot = "Invalid discovery snapshot.";

class DiscoveryCache {
 public:
  // (adapter id, workspace id), ordered byte by byte.
  using Key = std::pair<std::string, std::string>;

  // Folds in the payload of a reply to `method` ("adapters.list" or "adapter.models", or a
  // notification carrying the same record). Returns whether the cache changed, or one of the
  // fixed failure texts above; the reader's own message never leaves the cache. Any other
  // method changes nothing.
  support::Expected<bool, std::string> accept_reply(std::string_view method,
                                                    std::span<const std::uint8_t> payload);
  support::Expected<bool, std::string> accept_reply(std::string_view method,
                                                    std::string_view payload);

  // Installs the list and drops the snapshots of every adapter it no longer names.
  void set_adapters(std::vector<AdapterDescriptor> adapters);

  // Stores the snapshot unless its version is not 2, a name is empty, or an accepted snapshot
  // of the same pair has a higher revision. May evict one snapshot to stay within the bound.
  bool accept(AdapterModels snapshot);

  // Forgets which pairs were accepted, so that the next snapshot of each pair replaces the
  // stored one whatever its revision (done on every new connection to the agent).
  void clear_accepted_keys() { accepted_keys_.clear(); }

  const std::optional<std::vector<AdapterDescriptor>>& adapters() const { return adapters_; }
  const std::map<Key, AdapterModels>& snapshots() const { return snapshots_; }
  const std::set<Key>& accepted_keys() const { return accepted_keys_; }
  const AdapterModels* snapshot(std::string_view adapter_id, std::string_view workspace_id) const;

 private:
  void evict_one();

  std::optional<std::vector<AdapterDescriptor>> adapters_;
  std::set<Key> accepted_keys_;
  std::map<Key, AdapterModels> snapshots_;
};

}  // namespace agent_protocol_contracts::discovery
