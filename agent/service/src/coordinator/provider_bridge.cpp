// The one road to a provider's pooled adapter process.
#include "coordinator/agent_coordinator.hpp"
#include "coordinator/bridging.hpp"

namespace orbivel_agent::coordinator {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kStillOwned =
    "Release this provider's live sessions before changing its launch configuration.";

}  // namespace

support::Expected<ProviderBridge, Error> AgentCoordinator::provider_bridge(
    std::string_view adapter_id, harness::RuntimeOwner owner) {
  // The provider's lock is held from the lookup until the owner is recorded. The reaper tries the
  // same lock, so it cannot take the process as unowned in between.
  auto lock = provider_lock(adapter_id);
  auto guard = lock_session(lock);
  auto provider = provider_bridge_locked(adapter_id);
  SUPPORT_RETURN_IF_ERROR(provider);
  pool_.add_owner(provider->key, std::move(owner));
  return provider;
}

support::Expected<ProviderBridge, Error> AgentCoordinator::provider_bridge_locked(
    std::string_view adapter_id) {
  auto launch = launch_config(adapter_id);
  SUPPORT_RETURN_IF_ERROR(launch);
  // The key covers both the configuration and the environment; an open bridge of this provider
  // under another key is outdated and is replaced below.
  const auto target = harness::RuntimeKey::with_environment(launch->config, launch->environment);

  for (const auto& key : pool_.provider_keys(std::string(adapter_id))) {
    // A lookup that starts nothing: the open bridge of the key, or nothing when it is gone or
    // has died.
    auto open = pool_.acquire(key, [] {
      return support::Expected<std::shared_ptr<harness::SharedBridge>, Error>(
          support::unexpected(std::string("no open bridge")));
    });
    // A dead bridge goes on through the teardown even under the target key, so its sessions and
    // endpoint are gone before a new process starts.
    if (open && key == target) continue;
    // Hosted sessions block the change only while the old bridge is open; those of a dead bridge
    // are dropped below.
    if (open && pool_.hosted(key) > 0) return support::unexpected(std::string(kStillOwned));
    {
      support::MutexLock table(endpoints_mutex_);
      auto it = endpoints_.find(std::string(adapter_id));
      if (it != endpoints_.end()) {
        // A busy endpoint ends the call before this key's sessions or process are touched.
        if (it->second->busy()) return support::unexpected(std::string(kSignInRunning));
        endpoints_.erase(it);
      }
    }
    {
      support::MutexLock table(sessions_mutex_);
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (!(it->second.key == key)) {
          ++it;
          continue;
        }
        // The runtime hears of the disconnect before it is retired, and the pool's hold is
        // released while the entry still supplies the session id.
        it->second.runtime->handle_bridge_disconnect();
        it->second.runtime->retire();
        pool_.release(key, it->first);
        it = sessions_.erase(it);
      }
    }
    if (auto old = pool_.take(key)) {
      auto stopped =
          auth_wait(adapter_work(), [&]() -> asio::awaitable<support::Expected<void, Error>> {
            co_await old->client()->shutdown();
            co_return support::Expected<void, Error>{};
          });
      SUPPORT_RETURN_IF_ERROR(stopped);
    }
  }

  auto process = launch->config.adapter();
  if (recorder_) {
    process.debug_address = "127.0.0.1:0";
    process.diagnostics = recorder_;
  }
  // If the loop kept the target's open bridge, that one is shared; the callback is for the case
  // where a process has to be started.
  auto bridge = pool_.acquire(target, [&] {
    return harness::SharedBridge::spawn_managed(executors_.io, process, launch->environment,
                                                launch->lease, settings_.harness);
  });
  SUPPORT_RETURN_IF_ERROR(bridge);
  return ProviderBridge{std::move(launch->config), target, std::move(*bridge)};
}

}  // namespace orbivel_agent::coordinator
