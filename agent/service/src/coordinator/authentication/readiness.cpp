// The coordinator's side of the sign-in endpoints: one per provider, made on first need and
// replaced when stale; whether a provider may be used; and the release of a closed
// connection's flows.
#include "coordinator/agent_coordinator.hpp"
#include "coordinator/bridging.hpp"

namespace orbivel_agent::coordinator {

namespace {

using authentication::Endpoint;

}  // namespace

// Keeps one live sign-in endpoint per provider, tied to the launch key of the process behind it,
// and answers whether that provider may be used. Callers take the provider's lock first, then look
// up or create the endpoint, and only then refresh it. The table has its own mutex, held briefly
// and not while waiting on an adapter.
std::shared_ptr<Endpoint> AgentCoordinator::authentication_endpoint(std::string_view adapter_id) {
  support::MutexLock table(endpoints_mutex_);
  auto it = endpoints_.find(std::string(adapter_id));
  return it == endpoints_.end() ? nullptr : it->second;
}

support::Expected<std::shared_ptr<Endpoint>, Error>
AgentCoordinator::authentication_endpoint_locked(std::string_view adapter_id) {
  auto provider = provider_bridge_locked(adapter_id);
  SUPPORT_RETURN_IF_ERROR(provider);
  if (auto existing = authentication_endpoint(adapter_id)) {
    // With a stored key A, a provider still at A reuses the endpoint. If it is now at B, an idle
    // endpoint is dropped and rebuilt, while a busy one yields an error so its flow is not cut
    // off.
    if (!existing->closed() && existing->launch_key() == provider->key.fingerprint) {
      return existing;
    }
    if (existing->busy()) {
      return support::unexpected(std::string("authentication already in progress"));
    }
    support::MutexLock table(endpoints_mutex_);
    // If the initialization below fails, the table has no entry and the next call tries again.
    endpoints_.erase(std::string(adapter_id));
  }
  auto created = auth_wait(adapter_work(), [&] {
    return Endpoint::initialize(provider->key.fingerprint, provider->bridge,
                                settings_.authentication);
  });
  SUPPORT_RETURN_IF_ERROR(created);
  support::MutexLock table(endpoints_mutex_);
  endpoints_.insert_or_assign(std::string(adapter_id), *created);
  return std::move(*created);
}

// Holds the provider's lock through the refresh, so the endpoint cannot be replaced by another
// holder of that lock meanwhile.
support::Expected<void, Error> AgentCoordinator::authentication_ready(std::string_view adapter_id) {
  auto lock = provider_lock(adapter_id);
  auto guard = lock_session(lock);
  auto endpoint = authentication_endpoint_locked(adapter_id);
  SUPPORT_RETURN_IF_ERROR(endpoint);
  if ((*endpoint)->busy()) return support::unexpected(std::string("authentication in progress"));
  auto refreshed = auth_wait(adapter_work(), [&] { return (*endpoint)->refresh(); });
  SUPPORT_RETURN_IF_ERROR(refreshed);
  const bool ready = (*endpoint)->ready();
  report_authentication_readiness(adapter_id, ready);
  // A provider without sign-in support passes even when not ready; only a supported one is
  // refused.
  if ((*endpoint)->supported() && !ready) {
    return support::unexpected(
        Error(std::string(kAuthenticationRequired), std::string(kAuthenticationRequired)));
  }
  return {};
}

void AgentCoordinator::report_authentication_readiness(std::string_view adapter_id, bool ready) {
  support::ReaderLock lock(managed_mutex_);
  if (managed_adapters_) managed_adapters_->report_readiness(adapter_id, ready);
}

void AgentCoordinator::authentication_disconnected(std::string_view device_id,
                                                   std::uint64_t connection_number) {
  const authentication::Owner owner{std::string(device_id), connection_number};
  support::MutexLock table(endpoints_mutex_);
  // Visits every endpoint, since one connection may own flows at several providers.
  for (const auto& [adapter, endpoint] : endpoints_) endpoint->release_owner(owner);
}

}  // namespace orbivel_agent::coordinator
