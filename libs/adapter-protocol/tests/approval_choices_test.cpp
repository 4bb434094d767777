/*
 * Checks how an approval request's option texts become labelled actions, and when actions given
 * with the request replace them.
 */
#include <gtest/gtest.h>

#include "adapter_protocol/approval.hpp"

namespace adapter_protocol::capabilities {
namespace {

TEST(ApprovalChoices, OptionsBecomeLabelledActionsAndUnknownTextsAreSkipped) {
  const auto actions = actions_from_options(
      {"allow_once", "allow_for_session", "deny", "Allow once", "cancel_turn"});
  // Five texts give three actions: "Allow once" is a label, not an option name, and
  // "allow_for_session" yields no action on this path.
  const std::vector<ApprovalAction> expected = {
      {ApprovalDecision::allow_once, "Allow once", std::nullopt},
      {ApprovalDecision::deny, "Reject", std::nullopt},
      {ApprovalDecision::cancel_turn, "Stop turn", std::nullopt},
  };
  EXPECT_EQ(actions, expected);
}

TEST(ApprovalChoices, TheAdaptersActionsWinOverOptions) {
  RequestApprovalParams params;
  params.options = {"allow_once", "deny"};
  EXPECT_EQ(approval_choices(params).size(), 2u);

  // As an explicit action, allow_for_session is kept with its own label.
  params.actions = {{ApprovalDecision::allow_for_session, "Always", "this folder"}};
  EXPECT_EQ(approval_choices(params), params.actions);

  EXPECT_TRUE(approval_choices(RequestApprovalParams{}).empty());
}

}  // namespace
}  // namespace adapter_protocol::capabilities
