/*
 * Builds a capability list from the protocol library's default agent set, then appends further
 * names, each with a version number.
 */
#include "lan/capabilities.hpp"

#include "agent_protocol_core/protocol/capabilities.hpp"

namespace orbivel_agent::lan {

std::vector<agent_protocol_contracts::rpc::Capability> advertised_capabilities(
    bool with_adapter_manager) {
  namespace capabilities = agent_protocol_core::protocol::capabilities;
  auto list = capabilities::default_agent();
  // The number repeats the name's suffix, .v2 with 2 here and .v1 with 1 below, so change both
  // together.
  list.push_back(capabilities::capability("adapter.models.v2", 2));
  for (const char* name : {"adapter.authentication.v1", "workspace.visibility.v1",
                           "session.read.v1", "session.trash.v1", "session.trash.empty.v1",
                           "session.trash.bulk.v1", "attachments.v1", "device.authorization.v1"}) {
    list.push_back(capabilities::capability(name, 1));
  }
  // Without an adapter manager the list ends at device.authorization.v1.
  if (with_adapter_manager) {
    list.push_back(capabilities::capability("adapter.catalog.v1", 1));
    list.push_back(capabilities::capability("harness.v1", 1));
  }
  return list;
}

}  // namespace orbivel_agent::lan
