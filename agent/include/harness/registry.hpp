// The read-only table of statically configured adapters, keyed by adapter id.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "harness/config.hpp"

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
  mutable std::shared_mutex mutex_;
  std::optional<std::string> default_adapter_;
  std::map<std::string, HarnessConfig> configs_;
  // Per-adapter extra variables; nothing fills it today, launches still consult it.
  std::map<std::string, Environment> environments_;
};

}  // namespace orbivel_agent::harness
