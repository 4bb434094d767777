// The adapters clients may choose from: the built-in registry's ready ones and the installed
// packages, and how to start each.
#include <algorithm>

#include "coordinator/agent_coordinator.hpp"

namespace orbivel_agent::coordinator {

namespace {

// Ids come from two sources, the registry and an optional managed set that may be attached at run
// time, so each step takes managed_mutex_ for reading and copes with a null set. Listing puts
// registry ids first, while launching asks the managed set first and falls back to the registry.
constexpr std::string_view kDefaultDescription = "Coding agent adapter";

}  // namespace

std::vector<AdapterDescriptor> AgentCoordinator::list_adapters() {
  std::vector<std::string> ids = registry_.available();
  {
    support::ReaderLock lock(managed_mutex_);
    if (managed_adapters_) {
      for (auto& id : managed_adapters_->launchable_ids()) ids.push_back(std::move(id));
    }
  }
  std::vector<AdapterDescriptor> adapters;
  for (auto& id : ids) {
    const bool seen = std::any_of(adapters.begin(), adapters.end(),
                                  [&](const AdapterDescriptor& d) { return d.harness == id; });
    // The first occurrence wins: registry ids a, b and managed ids b, c give a, b, c.
    if (seen) continue;
    std::optional<AdapterPresentation> presentation;
    {
      support::ReaderLock lock(managed_mutex_);
      if (managed_adapters_) presentation = managed_adapters_->presentation(id);
    }
    AdapterDescriptor descriptor;
    descriptor.display_name = presentation ? presentation->display_name : id;
    descriptor.description =
        presentation ? presentation->description : std::string(kDefaultDescription);
    descriptor.harness = std::move(id);
    adapters.push_back(std::move(descriptor));
  }
  return adapters;
}

// Builds the whole list for one lookup, so the answer matches what list_adapters shows.
bool AgentCoordinator::has_adapter(std::string_view adapter_id) {
  const auto adapters = list_adapters();
  return std::any_of(adapters.begin(), adapters.end(),
                     [&](const AdapterDescriptor& d) { return d.harness == adapter_id; });
}

support::Expected<LaunchConfig, Error> AgentCoordinator::launch_config(
    std::string_view adapter_id) {
  {
    support::ReaderLock lock(managed_mutex_);
    if (managed_adapters_) {
      auto entry = managed_adapters_->launch(adapter_id);
      // A managed error ends the launch here; only an empty entry falls through to the registry.
      SUPPORT_RETURN_IF_ERROR(entry);
      if (*entry) {
        // The config must be built before the next statement moves the environment and lease out
        // of the entry.
        auto config = managed_adapters_->config(**entry, adapter_id);
        return LaunchConfig{std::move(config), std::move((*entry)->environment),
                            std::move((*entry)->lease)};
      }
    }
  }
  if (auto launch = registry_.launch(std::string(adapter_id))) {
    return LaunchConfig{std::move(launch->first), std::move(launch->second), nullptr};
  }
  return support::unexpected("unknown or unready harness: " + std::string(adapter_id));
}

}  // namespace orbivel_agent::coordinator
