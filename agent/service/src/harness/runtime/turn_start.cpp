// "turn.start": a turn is checked, stored with the command's outcome, made the active turn and
// queued for the run loop. Nothing here waits for the adapter.
#include <fmt/format.h>

#include <set>

#include "adapter_protocol/attachment_limits.hpp"
#include "adapter_protocol/reasoning_check.hpp"
#include "agent_protocol_core/protocol/error.hpp"
#include "harness/runtime/core.hpp"
#include "harness/runtime/harness_runtime.hpp"
#include "harness/runtime/requests.hpp"
#include "store/attachments.hpp"
#include "store/harness_sessions.hpp"
#include "store/permission_policy.hpp"

namespace orbivel_agent::harness::runtime {
namespace error = agent_protocol_core::protocol::error;
namespace json = support::json;
using rpc::ReplyStatus;

namespace {

bool distinct_ids(const std::vector<caps::AttachmentRef>& attachments) {
  std::set<std::string_view> ids;
  for (const auto& a : attachments) {
    if (!ids.insert(a.id).second) return false;
  }
  return true;
}

std::string joined_prompt(const std::vector<caps::TextInput>& input) {
  std::string prompt;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (i > 0) prompt += '\n';
    prompt += input[i].text;
  }
  return prompt;
}

}  // namespace

rpc::CommandAck RuntimeCore::on_turn_start(std::string_view device_id,
                                           const rpc::Command& command) {
  auto request = decode_request<TurnStartRequest>(command.payload);
  if (!request) {
    return ack(command, ReplyStatus::Invalid,
               error::protocol("harness.invalid_payload",
                               fmt::format("invalid turn.start: {}", request.error().message)));
  }
  if (retired()) {
    return ack(command, ReplyStatus::Rejected,
               error::rejected("session.unavailable", "session runtime is retired"));
  }
  auto outcome = store.command_outcome(session_id, device_id, command.command_id);
  if (!outcome) {
    return ack(command, ReplyStatus::Internal,
               error::internal("store.error", "unable to read command outcome"));
  }
  if (*outcome) return ack(command, ReplyStatus::Accepted);

  // Attachments are checked against the adapter's limits before the store is read.
  std::vector<caps::ResolvedAttachment> resolved;
  if (!request->attachments.empty()) {
    auto capabilities = info.lock()->attachment_capabilities;
    if (!capabilities || !capabilities->supported) {
      return ack(command, ReplyStatus::Unsupported,
                 error::protocol("attachments.unsupported",
                                 "the selected adapter does not support attachments"));
    }
    auto fits =
        caps::check_turn_attachments(*capabilities, request->attachments, !request->input.empty());
    if (!fits || !distinct_ids(request->attachments)) {
      return ack(
          command, ReplyStatus::Invalid,
          error::protocol("attachments.limits_exceeded",
                          "attachments exceed the selected adapter limits or require text input"));
    }
    auto records = store::attachments::resolve_attachments(store, session_id, request->attachments);
    if (!records) {
      return ack(command, ReplyStatus::Rejected,
                 error::rejected("attachments.invalid_reference",
                                 "an attachment is missing, incomplete, or does not match its "
                                 "stored metadata"));
    }
    for (const auto& record : *records) {
      resolved.push_back(caps::ResolvedAttachment{record.reference, record.path.string()});
    }
  }
  if (request->input.empty() && resolved.empty()) {
    return ack(command, ReplyStatus::Invalid,
               error::protocol("harness.empty_input",
                               "turn.start requires text input or supported image attachments"));
  }
  std::string workspace = request->workspace && !request->workspace->empty()
                              ? *request->workspace
                              : config.default_workspace;
  if (!workspace.starts_with('/')) {
    return ack(command, ReplyStatus::Invalid,
               error::protocol("harness.invalid_workspace", "workspace must be an absolute path"));
  }
  auto policy = store::permission_policy(store, session_id);
  if (!policy) {
    return ack(command, ReplyStatus::Internal,
               error::internal("store.error", "unable to load permission policy"));
  }
  const caps::PermissionMode mode = *policy ? (*policy)->requested_mode : caps::PermissionMode::ask;
  const std::uint64_t revision = *policy ? (*policy)->revision : 0;

  if (request->reasoning.kind != caps::ReasoningSelection::Kind::keep) {
    auto checked = caps::check_reasoning_selection(request->reasoning, adapter_supports_reasoning(),
                                                   request->model_id, models.copy());
    if (!checked) {
      return ack(command, ReplyStatus::Invalid,
                 error::protocol(checked.error().code, checked.error().message));
    }
  }

  const std::string turn_id = turn_id_for(session_id, device_id, command.command_id);
  auto turn = active_turn.lock();
  if (!turn_cleanup_items.lock()->empty()) {
    return ack(command, ReplyStatus::Internal,
               error::internal("store.error", "previous turn completion is awaiting storage"));
  }
  if (*turn) {
    if ((*turn)->device_id == device_id && (*turn)->command_id == command.command_id) {
      return ack(command, ReplyStatus::Accepted);
    }
    return ack(command, ReplyStatus::Rejected,
               error::rejected("harness.turn_active",
                               fmt::format("turn already running: {}", (*turn)->turn_id)));
  }
  *turn = ActiveTurn{turn_id,      std::string(device_id), command.command_id,
                     std::nullopt, std::nullopt,           false};

  Item item = turn_item(turn_id, ItemStatus::running, "running");
  json::Object& body = *item.body->if_object();
  body.insert_or_assign("prompt", joined_prompt(request->input));
  if (!resolved.empty()) {
    json::Array references;
    for (const auto& r : resolved) references.push_back(json::to_value(r.reference));
    body.insert_or_assign("attachments", std::move(references));
  }

  std::optional<rpc::Event> stored;
  bool failed = false;
  if (!resolved.empty()) {
    std::vector<caps::AttachmentRef> references;
    for (const auto& r : resolved) references.push_back(r.reference);
    if (retired()) {
      failed = true;
    } else if (auto applied = store::attachments::apply_attachment_event_command(
                   store, session_id, device_id, command.command_id, turn_id, item_payload(item),
                   references)) {
      stored = std::move(*applied);
    } else {
      failed = true;
    }
  } else if (auto applied = commit_command(device_id, command.command_id, item)) {
    if (auto* event = std::get_if<rpc::Event>(&*applied)) stored = std::move(*event);
  } else {
    failed = true;
  }
  if (failed) {
    turn->reset();
    return ack(command, ReplyStatus::Internal, error::internal("store.error", "store error"));
  }
  if (!stored) {
    // Applied before under the same key: that turn is the one that runs.
    turn->reset();
    return ack(command, ReplyStatus::Accepted);
  }

  publish_event(std::move(*stored));
  validate_turn_start(turn_id);
  (void)store::set_active_turn(store, session_id, turn_id);  // the turn runs without it too
  started_turns.lock()->insert(turn_id);
  diagnostic_session_state(diagnostics::State::WaitingForProvider, turn_id);
  diagnostic_event(diagnostics::EventKind::TurnStarted, turn_id, command.command_id,
                   diagnostics::State::WaitingForProvider);

  TurnExecution execution{std::move(request->input),
                          std::move(resolved),
                          std::move(request->model_id),
                          std::move(request->reasoning),
                          mode,
                          revision};
  if (!send_request(StartTurn{turn_id, std::move(workspace), std::move(execution)})) {
    turn.unlock();  // settling takes `transition` first, then `active_turn` again
    fail_turn(turn_id, "runtime unavailable");
  }
  return ack(command, ReplyStatus::Accepted);
}

}  // namespace orbivel_agent::harness::runtime
