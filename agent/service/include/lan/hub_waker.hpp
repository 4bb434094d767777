// The waker the listener installs in the session hub: it wakes the device's current socket,
// which then drains its queue. It never takes the route lock, so the hub may call it from any
// thread, also while another thread holds that lock.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "agent_protocol_core/multi/hub/services.hpp"
#include "agent_protocol_core/multi/hub/session_hub.hpp"
#include "lan/routes.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent::lan {

class HubWaker : public agent_protocol_core::multi::hub::Waker {
 public:
  // The hub is held weakly: it owns this waker.
  HubWaker(std::shared_ptr<MultiConnectionRoutes> routes,
           std::weak_ptr<agent_protocol_core::multi::hub::SessionHub> hub);

  // An authenticated device without a route is reported once per (device, session) until a
  // wake for that pair reaches a socket again.
  void wake(std::string_view device, std::string_view session_id) override;

 private:
  std::shared_ptr<MultiConnectionRoutes> routes_;
  std::weak_ptr<agent_protocol_core::multi::hub::SessionHub> hub_;
  support::Mutex mutex_;  // a leaf lock (support/lock_order.hpp)
  std::set<std::pair<std::string, std::string>, std::less<>> unnotified_ SUPPORT_GUARDED_BY(mutex_);
};

}  // namespace orbivel_agent::lan
