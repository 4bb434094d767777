/*
 * Holds the adapter configurations and tells which can be launched. The constructor chooses the
 * smallest ready id as the default, available lists that default first, and launch looks up one id
 * with its environment. Lookups take a reader lock and return copies, which stay valid after the
 * lock is gone.
 */
#include "harness/registry.hpp"

#include <algorithm>
#include <mutex>

namespace orbivel_agent::harness {

// std::string compares bytes as unsigned char through char_traits<char>::compare (memcmp),
// with a proper prefix ordering first: exactly the byte order adapter ids use.

AdapterRegistry::AdapterRegistry(std::map<std::string, HarnessConfig> configs)
    : configs_(std::move(configs)) {
  for (const auto& [id, config] : configs_) {
    if (!config.ready) continue;
    if (!default_adapter_ || id < *default_adapter_) default_adapter_ = id;
  }
}

std::optional<std::pair<HarnessConfig, Environment>> AdapterRegistry::launch(
    const std::string& id) const {
  support::ReaderLock lock(mutex_);
  auto it = configs_.find(id);
  // An adapter that is not ready is answered just like an unknown id.
  if (it == configs_.end() || !it->second.ready) return std::nullopt;
  auto env = environments_.find(id);
  return std::make_pair(it->second, env == environments_.end() ? Environment{} : env->second);
}

std::vector<std::string> AdapterRegistry::available() const {
  support::ReaderLock lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, config] : configs_) {
    if (config.ready) ids.push_back(id);
  }
  std::stable_sort(ids.begin(), ids.end(), [this](const std::string& a, const std::string& b) {
    const bool a_default = default_adapter_ && a == *default_adapter_;
    const bool b_default = default_adapter_ && b == *default_adapter_;
    // With "b" as the default, the ids a, b, c come out as b, a, c.
    if (a_default != b_default) return a_default;
    return a < b;
  });
  return ids;
}

}  // namespace orbivel_agent::harness
