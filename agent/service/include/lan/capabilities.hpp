// The capability list the agent's port advertises in every Welcome.
#pragma once

#include <vector>

#include "agent_protocol_contracts/rpc/errors.hpp"

namespace orbivel_agent::lan {

// The protocol library's six defaults, then "adapter.models.v2" (version 2),
// "adapter.authentication.v1", "workspace.visibility.v1", "session.read.v1",
// "session.trash.v1", "session.trash.empty.v1", "session.trash.bulk.v1", "attachments.v1" and
// "device.authorization.v1"; with an adapter manager also "adapter.catalog.v1" and "harness.v1".
std::vector<agent_protocol_contracts::rpc::Capability> advertised_capabilities(
    bool with_adapter_manager);

}  // namespace orbivel_agent::lan
