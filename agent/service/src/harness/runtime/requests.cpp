/*
 * Ties the JSON keys of the session commands to the fields of their request structs. Each
 * json_record overload hands the JSON reader one table, which decode_request reaches through
 * read_text with the request type. The tables are function-local statics, built on first use and
 * then shared, so the returned references stay valid between calls.
 */
#include "harness/runtime/requests.hpp"

namespace orbivel_agent::harness::runtime {
namespace json = support::json;

// The order of the entries matters for payloads sent as an array: workspace is the third value and
// modelId the fourth, so an entry added or moved earlier shifts the later ones.
const json::RecordSpec<TurnStartRequest>& json_record(const TurnStartRequest*) {
  static const json::RecordSpec<TurnStartRequest> spec{
      "TurnStartRequest",
      {json::optional<&TurnStartRequest::harness>("harness"),
       json::optional<&TurnStartRequest::expected_harness>("expectedHarness"),
       json::optional<&TurnStartRequest::workspace>("workspace"),
       json::optional<&TurnStartRequest::model_id>("modelId"),
       json::defaulted<&TurnStartRequest::reasoning>("reasoning"),
       json::list<&TurnStartRequest::input>("input"),
       json::list<&TurnStartRequest::attachments>("attachments")}};
  return spec;
}

// The pointer only selects the overload by its type; it is unnamed and never read.
const json::RecordSpec<TurnCancelRequest>& json_record(const TurnCancelRequest*) {
  static const json::RecordSpec<TurnCancelRequest> spec{
      "TurnCancelRequest", {json::required<&TurnCancelRequest::turn_id>("turnId")}};
  return spec;
}

// Only itemId is required, so a payload with neither actionId nor decision can still decode; code
// using the record must handle both being empty.
const json::RecordSpec<ApprovalAnswerRequest>& json_record(const ApprovalAnswerRequest*) {
  static const json::RecordSpec<ApprovalAnswerRequest> spec{
      "ApprovalAnswerRequest",
      {json::required<&ApprovalAnswerRequest::item_id>("itemId"),
       json::optional<&ApprovalAnswerRequest::action_id>("actionId"),
       json::optional<&ApprovalAnswerRequest::decision>("decision")}};
  return spec;
}

const json::RecordSpec<QuestionAnswerRequest>& json_record(const QuestionAnswerRequest*) {
  static const json::RecordSpec<QuestionAnswerRequest> spec{
      "QuestionAnswerRequest",
      {json::required<&QuestionAnswerRequest::item_id>("itemId"),
       json::list<&QuestionAnswerRequest::answers>("answers")}};
  return spec;
}

// Both keys are required, so the struct's defaults, ask and 0, never stand in for a missing value.
const json::RecordSpec<PermissionPolicySetRequest>& json_record(const PermissionPolicySetRequest*) {
  static const json::RecordSpec<PermissionPolicySetRequest> spec{
      "PermissionPolicySetRequest",
      {json::required<&PermissionPolicySetRequest::mode>("mode"),
       json::required<&PermissionPolicySetRequest::expected_revision>("expectedRevision")}};
  return spec;
}

}  // namespace orbivel_agent::harness::runtime
