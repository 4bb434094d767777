// A snapshot of one socket's route, with which work off the connection's task checks, before it
// answers, that its socket is still the device's current one and still authenticated.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent_protocol_core/multi/hub/session_hub.hpp"
#include "lan/routes.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent::lan {

struct QueryRoute {
  std::string device;
  std::shared_ptr<agent_protocol_core::multi::hub::SessionHub> hub;
  std::shared_ptr<MultiConnectionRoutes> routes;
  std::shared_ptr<support::Mutex> route_lock;
  std::uint64_t connection = 0;
  bool registered = false;  // the socket had registered when the snapshot was taken

  // Under the route lock: registered, the route table still names this connection and the hub
  // still authenticates the device; unregistered, only the latter. Safe on any thread.
  bool is_current() const;
};

}  // namespace orbivel_agent::lan
