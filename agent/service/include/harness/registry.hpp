// The read-only table of statically configured adapters, keyed by adapter id.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness/config.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent::harness {

class AdapterRegistry {
 public:
  // `default_adapter` becomes the smallest ready id (byte order), none when nothing is ready.
  explicit AdapterRegistry(std::map<std::string, HarnessConfig> configs);

  // A copy of the ready configuration of `id` with its environment; nothing otherwise.
  std::optional<std::pair<HarnessConfig, Environment>> launch(const std::string& id) const;

  // Ready ids: the default first, the rest in ascending byte order.
  std::vector<std::string> available() const;

  const std::optional<std::string>& default_adapter() const { return default_adapter_; }

 private:
  mutable support::SharedMutex mutex_;          // a leaf lock (support/lock_order.hpp)
  std::optional<std::string> default_adapter_;  // set once by the constructor
  std::map<std::string, HarnessConfig> configs_ SUPPORT_GUARDED_BY(mutex_);
  // Per-adapter extra variables; nothing fills it today, launches still consult it.
  std::map<std::string, Environment> environments_ SUPPORT_GUARDED_BY(mutex_);
};

}  // namespace orbivel_agent::harness
