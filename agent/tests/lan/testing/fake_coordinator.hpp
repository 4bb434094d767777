// A coordinator stand-in for connection tests: it serves agent commands and the provider reads,
// and can hold chosen methods until the test lets them go, so that a test can act while a
// request is under way.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lan/agent_connection_handler.hpp"

namespace orbivel_agent::lan::testing {

class FakeCoordinator : public AgentConnectionHandler {
 public:
  // Requests for these methods wait (on their worker) until `release` is called.
  void hold(std::string method);
  void release();
  // Blocks until `count` held requests are waiting.
  void wait_for_held(std::size_t count);

  // Serves every AgentCommand (an AgentCommandAck, status Ok) and every Query whose method is a
  // provider read or begins with "agent." (a QueryReply with the method as payload); declines
  // everything else.
  std::optional<std::vector<agent_protocol_contracts::rpc::Envelope>> handle_agent_connection(
      std::string_view device_id, std::uint64_t connection,
      const agent_protocol_contracts::rpc::Envelope& envelope) override;
  agent_protocol_contracts::rpc::Envelope filesystem_query(
      const agent_protocol_contracts::rpc::Envelope& query) override;
  void authentication_disconnected(std::string_view device_id, std::uint64_t connection) override;

  std::vector<std::pair<std::string, std::uint64_t>> disconnected();

 private:
  void wait_if_held(const std::string& method);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> held_methods_;
  std::size_t waiting_ = 0;
  std::uint64_t releases_ = 0;
  std::vector<std::pair<std::string, std::uint64_t>> disconnected_;
};

}  // namespace orbivel_agent::lan::testing
