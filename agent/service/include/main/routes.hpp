// The agent's router: every row of the method table bound to the one handler its owner
// registers (the hub's own commands and queries, the coordinator's, and the session runtime's,
// reached through the coordinator), with the defaults for the methods the table does not know.
//
// Each handler runs its work on `blocking`, and only while the device is still authenticated (and
// still current, when the caller asks; otherwise it is left unanswered). Queries and agent
// commands pass the coordinator's shutdown gate: once the shutdown has begun they get no answer
// at all. Session commands meet the hub's refusals before any owner sees them. The router holds
// the coordinator weakly: a request that arrives after it is gone gets no answer.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "coordinator/agent_coordinator.hpp"
#include "router/router.hpp"

namespace orbivel_agent {

router::Router agent_routes(const std::shared_ptr<coordinator::AgentCoordinator>& coordinator,
                            boost::asio::any_io_executor blocking);

}  // namespace orbivel_agent
