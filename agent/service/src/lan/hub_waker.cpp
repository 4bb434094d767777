#include "lan/hub_waker.hpp"

#include "support/log.hpp"

namespace orbivel_agent::lan {

HubWaker::HubWaker(std::shared_ptr<MultiConnectionRoutes> routes,
                   std::weak_ptr<agent_protocol_core::multi::hub::SessionHub> hub)
    : routes_(std::move(routes)), hub_(std::move(hub)) {}

void HubWaker::wake(std::string_view device, std::string_view session_id) {
  // Each lock is taken on its own, never two at once: the routes' inside `wake`, the hub's
  // inside `is_authenticated`, then this set's.
  auto pair = std::make_pair(std::string(device), std::string(session_id));
  if (routes_->wake(device)) {
    support::MutexLock lock(mutex_);
    unnotified_.erase(pair);
    return;
  }
  auto hub = hub_.lock();
  if (!hub || !hub->is_authenticated(device)) return;
  {
    support::MutexLock lock(mutex_);
    if (!unnotified_.insert(pair).second) return;
  }
  support::log::warn(
      "multi-session outbound queued without a connection notifier device={} session={} "
      "connection=none",
      device, session_id);
}

}  // namespace orbivel_agent::lan
