// The transcript items of approvals and questions, pending and settled. Their bodies are
// objects written with sorted keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adapter_protocol/approval.hpp"
#include "adapter_protocol/item.hpp"

namespace orbivel_agent::harness::runtime {

namespace caps = adapter_protocol::capabilities;
using adapter_protocol::item::Item;

// "approval-" and the tool call id, else "approval-" and the next process-wide number;
// "question-" and the next number (one counter for both, from 1).
std::string approval_item_id(const caps::RequestApprovalParams& params);
std::string question_item_id();

Item approval_item_pending(std::string_view item_id, const caps::RequestApprovalParams& params);
Item approval_item_settled(std::string_view item_id, caps::ApprovalDecision decision);
Item question_item_pending(std::string_view item_id, const caps::RequestQuestionParams& params);
Item question_item_settled(std::string_view item_id, const std::vector<std::string>& answers);

std::string_view decision_text(caps::ApprovalDecision decision);

// Whether an offered choice may be answered with `decision`: "allow_for_session" only with a
// scope description that is not blank.
bool offers(const caps::ApprovalAction& action, caps::ApprovalDecision decision);

}  // namespace orbivel_agent::harness::runtime
