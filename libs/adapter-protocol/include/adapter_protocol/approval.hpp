// The adapter asking the user: approvals of an action and free questions.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/record.hpp"

namespace adapter_protocol::capabilities {

// Written as its text; texts compare exactly.
enum class ApprovalDecision {
  allow_once,
  allow_for_session,
  deny,
  cancel_turn,
};

inline std::span<const std::string_view> json_enum_texts(ApprovalDecision) {
  static constexpr std::string_view texts[] = {"allow_once", "allow_for_session", "deny",
                                               "cancel_turn"};
  return texts;
}

// One choice offered for an approval; its decision also identifies it.
struct ApprovalAction {
  ApprovalDecision id = ApprovalDecision::allow_once;
  std::string label;
  std::optional<std::string> scope_description;  // what "allow_for_session" covers

  bool operator==(const ApprovalAction&) const = default;
};

// Params of the adapter's "request_approval". Missing lists read as empty; null is refused.
struct RequestApprovalParams {
  std::string turn_id;  // may be empty
  std::optional<std::string> provider_session_id;
  std::string title;
  std::vector<ApprovalAction> actions;
  std::vector<std::string> options;  // older form of the choices, used only without actions
  std::optional<std::string> tool_call_id;

  bool operator==(const RequestApprovalParams&) const = default;
};

// Params of the adapter's "request_question".
struct RequestQuestionParams {
  std::string turn_id;  // may be empty
  std::optional<std::string> provider_session_id;
  std::string prompt;
  std::vector<std::string> options;
  bool multiple = false;
  bool allow_custom = false;

  bool operator==(const RequestQuestionParams&) const = default;
};

const support::json::RecordSpec<ApprovalAction>& json_record(const ApprovalAction*);
const support::json::RecordSpec<RequestApprovalParams>& json_record(const RequestApprovalParams*);
const support::json::RecordSpec<RequestQuestionParams>& json_record(const RequestQuestionParams*);

// The choices to put to the user: the adapter's actions in its order when it sent any; else one
// action per known decision text of the older "options" form ("allow_once" -> "Allow once",
// "deny" -> "Reject", "cancel_turn" -> "Stop turn"). Other texts are skipped, "allow_for_session"
// included, since the older form has no scope description to show for it.
std::vector<ApprovalAction> actions_from_options(const std::vector<std::string>& options);
std::vector<ApprovalAction> approval_choices(const RequestApprovalParams& params);

}  // namespace adapter_protocol::capabilities
