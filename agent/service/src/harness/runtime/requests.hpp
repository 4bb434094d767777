// The payloads of the session commands a runtime serves, read strictly: one JSON value (an
// object by key, or an array of the field values in this order), no key twice, nothing after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter_protocol/approval.hpp"
#include "adapter_protocol/attachment.hpp"
#include "adapter_protocol/permission.hpp"
#include "adapter_protocol/reasoning.hpp"
#include "adapter_protocol/turn.hpp"
#include "data_directory/error.hpp"
#include "support/expected.hpp"
#include "support/json/error.hpp"
#include "support/json/record.hpp"

namespace orbivel_agent::harness::runtime {

namespace caps = adapter_protocol::capabilities;

struct TurnStartRequest {
  std::optional<std::string> harness;           // read by the coordinator only
  std::optional<std::string> expected_harness;  // read by the coordinator only
  std::optional<std::string> workspace;
  std::optional<std::string> model_id;
  caps::ReasoningSelection reasoning;
  std::vector<caps::TextInput> input;
  std::vector<caps::AttachmentRef> attachments;
};

struct TurnCancelRequest {
  std::string turn_id;
};

struct ApprovalAnswerRequest {
  std::string item_id;
  std::optional<caps::ApprovalDecision> action_id;
  std::optional<caps::ApprovalDecision> decision;  // the older name of the same answer
};

struct QuestionAnswerRequest {
  std::string item_id;
  std::vector<std::string> answers;
};

struct PermissionPolicySetRequest {
  caps::PermissionMode mode = caps::PermissionMode::ask;
  std::uint64_t expected_revision = 0;
};

const support::json::RecordSpec<TurnStartRequest>& json_record(const TurnStartRequest*);
const support::json::RecordSpec<TurnCancelRequest>& json_record(const TurnCancelRequest*);
const support::json::RecordSpec<ApprovalAnswerRequest>& json_record(const ApprovalAnswerRequest*);
const support::json::RecordSpec<QuestionAnswerRequest>& json_record(const QuestionAnswerRequest*);
const support::json::RecordSpec<PermissionPolicySetRequest>& json_record(
    const PermissionPolicySetRequest*);

// The record, or the reader's one-line message (with its line and column).
template <typename T>
support::Expected<T, Error> decode_request(std::string_view payload) {
  auto record = support::json::read_text<T>(payload);
  if (!record) return support::unexpected(record.error().message());
  return std::move(*record);
}

}  // namespace orbivel_agent::harness::runtime
