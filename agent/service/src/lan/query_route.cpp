/*
 * Checks, under the route lock, that a query's device is still authenticated and, if registered,
 * current.
 */
#include "lan/query_route.hpp"

namespace orbivel_agent::lan {

bool QueryRoute::is_current() const {
  support::MutexLock lock(*route_lock);
  if (registered && !routes->is_current(device, connection)) return false;
  return hub->is_authenticated(device);
}

}  // namespace orbivel_agent::lan
