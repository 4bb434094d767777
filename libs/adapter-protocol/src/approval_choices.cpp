/*
 * Picks the actions an approval request offers: those the adapter spelled out, or, when it sent
 * none, actions built from its plain option texts.
 */
#include "adapter_protocol/approval.hpp"

namespace adapter_protocol::capabilities {

std::vector<ApprovalAction> actions_from_options(const std::vector<std::string>& options) {
  std::vector<ApprovalAction> actions;
  // Unknown texts are skipped, while order and repeats are kept: {"deny", "later", "deny"} gives
  // two "Reject" actions.
  for (const std::string& option : options) {
    if (option == "allow_once") {
      actions.push_back({ApprovalDecision::allow_once, "Allow once", std::nullopt});
    } else if (option == "deny") {
      actions.push_back({ApprovalDecision::deny, "Reject", std::nullopt});
    } else if (option == "cancel_turn") {
      actions.push_back({ApprovalDecision::cancel_turn, "Stop turn", std::nullopt});
    }
  }
  return actions;
}

std::vector<ApprovalAction> approval_choices(const RequestApprovalParams& params) {
  if (!params.actions.empty()) return params.actions;
  return actions_from_options(params.options);
}

}  // namespace adapter_protocol::capabilities
