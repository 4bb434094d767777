// What an agent-protocol connection needs of the agent coordinator. The coordinator implements
// it; the connection never sees more of the coordinator than this.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "agent_protocol_contracts/rpc/envelope.hpp"

namespace orbivel_agent::lan {

class AgentConnectionHandler {
 public:
  virtual ~AgentConnectionHandler() = default;

  // The replies when the coordinator serves the envelope (agent commands and the agent-level
  // queries); nothing when it leaves the envelope to the session hub. Synchronous; may block.
  virtual std::optional<std::vector<agent_protocol_contracts::rpc::Envelope>>
  handle_agent_connection(std::string_view device_id, std::uint64_t connection,
                          const agent_protocol_contracts::rpc::Envelope& envelope) = 0;

  // The one reply to a "filesystem.list_directory" query envelope. Synchronous; may block.
  virtual agent_protocol_contracts::rpc::Envelope filesystem_query(
      const agent_protocol_contracts::rpc::Envelope& query) = 0;

  // Ends the adapter sign-in flows that the connection owned; called once as it ends.
  virtual void authentication_disconnected(std::string_view device_id,
                                           std::uint64_t connection) = 0;
};

}  // namespace orbivel_agent::lan
