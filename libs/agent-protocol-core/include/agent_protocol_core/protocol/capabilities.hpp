// The capability list the agent advertises in its Welcome.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "agent_protocol_contracts/rpc/errors.hpp"

namespace agent_protocol_core::protocol::capabilities {

using agent_protocol_contracts::rpc::Capability;

Capability capability(std::string_view name, std::uint32_t version);

// "session.v1", "session.history.v1", "session.shared_access.v1", "session.permissions.v1",
// "transport.chunked", "workspace.v1", each at version 1. The agent's server puts these first
// and appends its own after them.
std::vector<Capability> default_agent();

// Whether some element's name equals `name` byte for byte; versions are not compared.
bool has(const std::vector<Capability>& list, std::string_view name);

}  // namespace agent_protocol_core::protocol::capabilities
