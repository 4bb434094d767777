/*
 * Describes the JSON form of the requests that create, resume and close a session and of the
 * answer to a create. A result hands out a provider session id and an adapter state, and the
 * resume request has members for both. The specs are static tables with no checks on the values
 * themselves.
 */
#include "adapter_protocol/session.hpp"

namespace adapter_protocol::capabilities {
namespace json = support::json;

// Carries a schema version beside the bytes, so the two have to be stored and handed back as a
// pair.
const json::RecordSpec<AdapterState>& json_record(const AdapterState*) {
  static const json::RecordSpec<AdapterState> spec{
      "AdapterState",
      {json::required<&AdapterState::schema_version>("schemaVersion"),
       json::required<&AdapterState::bytes>("bytes")}};
  return spec;
}

// `modelId` may be absent but `reasoning` may not: a caller with no wish still sends a selection,
// such as {"kind":"keep"}.
const json::RecordSpec<CreateSessionParams>& json_record(const CreateSessionParams*) {
  static const json::RecordSpec<CreateSessionParams> spec{
      "CreateSessionParams",
      {json::required<&CreateSessionParams::workspace_path>("workspacePath"),
       json::optional<&CreateSessionParams::model_id>("modelId"),
       json::required<&CreateSessionParams::reasoning>("reasoning")}};
  return spec;
}

// The create members plus the session id and saved state. A member added to one request may be
// needed in the other, as nothing is shared between the tables.
const json::RecordSpec<ResumeSessionParams>& json_record(const ResumeSessionParams*) {
  static const json::RecordSpec<ResumeSessionParams> spec{
      "ResumeSessionParams",
      {json::required<&ResumeSessionParams::provider_session_id>("providerSessionId"),
       json::required<&ResumeSessionParams::workspace_path>("workspacePath"),
       json::required<&ResumeSessionParams::state>("state"),
       json::optional<&ResumeSessionParams::model_id>("modelId"),
       json::required<&ResumeSessionParams::reasoning>("reasoning")}};
  return spec;
}

const json::RecordSpec<CloseSessionParams>& json_record(const CloseSessionParams*) {
  static const json::RecordSpec<CloseSessionParams> spec{
      "CloseSessionParams",
      {json::required<&CloseSessionParams::provider_session_id>("providerSessionId")}};
  return spec;
}

// `models` is registered through json::list, while ListModelsResult uses json::required for the
// same key; do not assume that both treat a missing list alike.
const json::RecordSpec<CreateSessionResult>& json_record(const CreateSessionResult*) {
  static const json::RecordSpec<CreateSessionResult> spec{
      "CreateSessionResult",
      {json::required<&CreateSessionResult::provider_session_id>("providerSessionId"),
       json::required<&CreateSessionResult::state>("state"),
       json::list<&CreateSessionResult::models>("models"),
       json::optional<&CreateSessionResult::current_model_id>("currentModelId"),
       json::optional<&CreateSessionResult::current_reasoning_option_id>(
           "currentReasoningOptionId")}};
  return spec;
}

}  // namespace adapter_protocol::capabilities
