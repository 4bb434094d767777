// "turn.cancel", "approval.answer", "question.answer" and "session.permissions.set".
#include "agent_protocol_core/protocol/error.hpp"
#include "harness/runtime/core.hpp"

namespace orbivel_agent::harness::runtime {
namespace error = agent_protocol_core::protocol::error;

// Like the three handlers below, this answers the command at once with Unsupported and changes no
// runtime state. The error is built from the command's own method name, so the sender can tell
// which request was refused.
rpc::CommandAck RuntimeCore::on_turn_cancel(std::string_view, const rpc::Command& command) {
  return ack(command, rpc::ReplyStatus::Unsupported, error::unsupported_method(command.method));
}
rpc::CommandAck RuntimeCore::on_approval_answer(std::string_view, const rpc::Command& command) {
  return ack(command, rpc::ReplyStatus::Unsupported, error::unsupported_method(command.method));
}
rpc::CommandAck RuntimeCore::on_question_answer(std::string_view, const rpc::Command& command) {
  return ack(command, rpc::ReplyStatus::Unsupported, error::unsupported_method(command.method));
}
rpc::CommandAck RuntimeCore::on_permissions_set(std::string_view, const rpc::Command& command) {
  return ack(command, rpc::ReplyStatus::Unsupported, error::unsupported_method(command.method));
}

// Has no effect: nothing is stored, published or sent back. The pump calls it for approval and
// question requests and goes on to its next message.
void RuntimeCore::hand_off_interaction(const std::shared_ptr<BridgeClient>&, std::string_view,
                                       const std::string&, const support::json::Value&,
                                       const std::optional<std::string>&) {}

}  // namespace orbivel_agent::harness::runtime
