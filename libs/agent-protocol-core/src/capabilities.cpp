/*
 * Builds name and version records for the capability list and searches such a list front to back,
 * stopping at the first match, so an empty list answers false.
 */
#include "agent_protocol_core/protocol/capabilities.hpp"

#include <string>

namespace agent_protocol_core::protocol::capabilities {

Capability capability(std::string_view name, std::uint32_t version) {
  // The name is copied, so the record does not depend on the caller's buffer.
  return Capability{std::string(name), version};
}

std::vector<Capability> default_agent() {
  return {
      capability("session.v1", 1),
      capability("session.history.v1", 1),
      capability("session.shared_access.v1", 1),
      capability("session.permissions.v1", 1),
      capability("transport.chunked", 1),
      capability("workspace.v1", 1),
  };
}

bool has(const std::vector<Capability>& list, std::string_view name) {
  for (const Capability& element : list) {
    if (element.name == name) return true;
  }
  return false;
}

}  // namespace agent_protocol_core::protocol::capabilities
