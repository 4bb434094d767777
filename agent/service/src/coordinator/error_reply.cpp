/*
 * Turns a coordinator Error into the status and error body of an RPC reply. A code found in the
 * small table gets that entry's status, any other code counts as Rejected, and the body is built
 * from the same code and message.
 */
#include "coordinator/error_reply.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "agent_protocol_core/protocol/error.hpp"
#include "coordinator/filesystem.hpp"

namespace orbivel_agent::coordinator {

namespace rpc = agent_protocol_contracts::rpc;

rpc::ReplyStatus reply_status(const Error& error) {
  static constexpr std::array<std::pair<std::string_view, rpc::ReplyStatus>, 1> kStatuses = {{
      {filesystem::kInvalid, rpc::ReplyStatus::Invalid},
  }};
  for (const auto& [code, status] : kStatuses) {
    if (code == error.code) return status;
  }
  return rpc::ReplyStatus::Rejected;
}

rpc::Error reply_error(const Error& error) {
  return agent_protocol_core::protocol::error::rejected(error.code, error.message);
}

}  // namespace orbivel_agent::coordinator
