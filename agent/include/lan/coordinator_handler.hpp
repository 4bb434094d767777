// The agent coordinator in the role the websocket connection gives it.
#pragma once

#include <memory>

#include "coordinator/agent_coordinator.hpp"
#include "lan/agent_connection_handler.hpp"

namespace orbivel_agent::lan {

// Passes each call straight on to the coordinator, on the caller's thread and with no state of its
// own, so a call blocks for as long as the coordinator does. Shared ownership keeps the
// coordinator alive while a connection still holds this handler.
class CoordinatorConnectionHandler final : public AgentConnectionHandler {
 public:
  explicit CoordinatorConnectionHandler(std::shared_ptr<coordinator::AgentCoordinator> coordinator)
      : coordinator_(std::move(coordinator)) {}

  std::optional<std::vector<agent_protocol_contracts::rpc::Envelope>> handle_agent_connection(
      std::string_view device_id, std::uint64_t connection,
      const agent_protocol_contracts::rpc::Envelope& envelope) override {
    // Only the body is handed over; the envelope's other fields do not reach the coordinator.
    return coordinator_->handle_agent_connection(device_id, connection, envelope.body);
  }

  agent_protocol_contracts::rpc::Envelope filesystem_query(
      const agent_protocol_contracts::rpc::Envelope& query) override {
    // The envelope must have a body and it must be a Query: std::get throws on any other kind.
    return coordinator_->filesystem_query(
        std::get<agent_protocol_contracts::rpc::Query>(*query.body));
  }

  void authentication_disconnected(std::string_view device_id, std::uint64_t connection) override {
    coordinator_->authentication_disconnected(device_id, connection);
  }

 private:
  std::shared_ptr<coordinator::AgentCoordinator> coordinator_;
};

}  // namespace orbivel_agent::lan
