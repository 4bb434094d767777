/*
 * Maps the approval and question records to their JSON member names. The overloads are told apart
 * by pointer type alone; the pointer is never read, so a null one will do. Each spec is a
 * function-local static, built on the first call and shared by reference afterwards.
 */
#include "adapter_protocol/approval.hpp"

namespace adapter_protocol::capabilities {
namespace json = support::json;

const json::RecordSpec<ApprovalAction>& json_record(const ApprovalAction*) {
  static const json::RecordSpec<ApprovalAction> spec{
      "ApprovalAction",
      {json::required<&ApprovalAction::id>("id"), json::required<&ApprovalAction::label>("label"),
       json::optional<&ApprovalAction::scope_description>("scopeDescription")}};
  return spec;
}

// Both lists are bound because either may carry the choices; approval_choices turns to options
// only when actions is empty.
const json::RecordSpec<RequestApprovalParams>& json_record(const RequestApprovalParams*) {
  static const json::RecordSpec<RequestApprovalParams> spec{
      "RequestApprovalParams",
      {json::required<&RequestApprovalParams::turn_id>("turnId"),
       json::optional<&RequestApprovalParams::provider_session_id>("providerSessionId"),
       json::required<&RequestApprovalParams::title>("title"),
       json::list<&RequestApprovalParams::actions>("actions"),
       json::list<&RequestApprovalParams::options>("options"),
       json::optional<&RequestApprovalParams::tool_call_id>("toolCallId")}};
  return spec;
}

// Unlike the approval's two lists, options is bound here as a required member, as are multiple and
// allowCustom.
const json::RecordSpec<RequestQuestionParams>& json_record(const RequestQuestionParams*) {
  static const json::RecordSpec<RequestQuestionParams> spec{
      "RequestQuestionParams",
      {json::required<&RequestQuestionParams::turn_id>("turnId"),
       json::optional<&RequestQuestionParams::provider_session_id>("providerSessionId"),
       json::required<&RequestQuestionParams::prompt>("prompt"),
       json::required<&RequestQuestionParams::options>("options"),
       json::required<&RequestQuestionParams::multiple>("multiple"),
       json::required<&RequestQuestionParams::allow_custom>("allowCustom")}};
  return spec;
}

}  // namespace adapter_protocol::capabilities
