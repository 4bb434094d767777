// Session commands: dispatch, the acknowledgement, the commit of a command's item, turn ids.
#include "agent_protocol_core/protocol/error.hpp"
#include "harness/runtime/core.hpp"
#include "harness/runtime/harness_runtime.hpp"
#include "support/encoding/hex.hpp"
#include "support/encoding/sha256.hpp"
#include "support/json/write.hpp"

namespace orbivel_agent::harness::runtime {
namespace error = agent_protocol_core::protocol::error;

rpc::CommandAck RuntimeCore::handle_command(RuntimeCommand method, std::string_view device_id,
                                            const rpc::Command& command) {
  // Every command counts as activity, served or not: it keeps the session from being reaped.
  touch();
  switch (method) {
    case RuntimeCommand::turn_start:
      return on_turn_start(device_id, command);
    case RuntimeCommand::turn_cancel:
      return on_turn_cancel(device_id, command);
    case RuntimeCommand::approval_answer:
      return on_approval_answer(device_id, command);
    case RuntimeCommand::question_answer:
      return on_question_answer(device_id, command);
    case RuntimeCommand::permissions_set:
      return on_permissions_set(device_id, command);
  }
  return ack(command, rpc::ReplyStatus::Unsupported, error::unsupported_method(command.method));
}

rpc::CommandAck RuntimeCore::ack(const rpc::Command& command, rpc::ReplyStatus status,
                                 std::optional<rpc::Error> error) const {
  rpc::CommandAck reply;
  reply.command_id = command.command_id;
  reply.status = status;
  reply.error = std::move(error);
  reply.session_id = session_id;
  return reply;
}

StoreResult<store::AppliedCommand> RuntimeCore::commit_command(std::string_view device_id,
                                                               std::string_view command_id,
                                                               const Item& item) {
  if (retired()) return store::fail(kRetired);
  return store.apply_event_command(session_id, device_id, command_id, kItemEventKind,
                                   item_payload(item));
}

// The digest is taken over the compact JSON array of the three identifiers. They reached the
// agent as protocol strings, which the frame reader only accepts as UTF-8, so the writer copies
// them as they are with only the quotation mark, the reverse solidus and control characters
// escaped.
std::string turn_id_for(std::string_view session_id, std::string_view device_id,
                        std::string_view command_id) {
  std::string text;
  text.reserve(128);
  text += '[';
  support::json::write_string(session_id, text);
  text += ',';
  support::json::write_string(device_id, text);
  text += ',';
  support::json::write_string(command_id, text);
  text += ']';
  return "turn-" + support::encoding::hex_encode(support::encoding::sha256(text));
}

}  // namespace orbivel_agent::harness::runtime
