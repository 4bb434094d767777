/*
 * Describes the JSON form of permission modes, of the request that applies one to a session and of
 * the receipt that names the applied policy. It holds field tables and no policy logic: no
 * function here compares a mode with another or looks at a value. The specs are static, so
 * returned references stay valid.
 */
#include "adapter_protocol/permission.hpp"

namespace adapter_protocol::capabilities {
namespace json = support::json;

// `reason` is the one optional member. The table does not link it to `supported`, so a reader must
// allow for an unsupported mode without a reason.
const json::RecordSpec<PermissionModeDescriptor>& json_record(const PermissionModeDescriptor*) {
  static const json::RecordSpec<PermissionModeDescriptor> spec{
      "PermissionModeDescriptor",
      {json::required<&PermissionModeDescriptor::mode>("mode"),
       json::required<&PermissionModeDescriptor::supported>("supported"),
       json::optional<&PermissionModeDescriptor::reason>("reason"),
       json::required<&PermissionModeDescriptor::application_boundary>("applicationBoundary")}};
  return spec;
}

// Wraps the modes in an object under `modes`, rather than using a bare array as the result.
const json::RecordSpec<PermissionModesResult>& json_record(const PermissionModesResult*) {
  static const json::RecordSpec<PermissionModesResult> spec{
      "PermissionModesResult", {json::required<&PermissionModesResult::modes>("modes")}};
  return spec;
}

// No member is optional, so a receipt has to name the mode, provider, scope and approval behavior
// together.
const json::RecordSpec<PermissionPolicyReceipt>& json_record(const PermissionPolicyReceipt*) {
  static const json::RecordSpec<PermissionPolicyReceipt> spec{
      "PermissionPolicyReceipt",
      {json::required<&PermissionPolicyReceipt::mode>("mode"),
       json::required<&PermissionPolicyReceipt::provider_id>("providerId"),
       json::required<&PermissionPolicyReceipt::provider_version>("providerVersion"),
       json::required<&PermissionPolicyReceipt::execution_scope>("executionScope"),
       json::required<&PermissionPolicyReceipt::approval_behavior>("approvalBehavior")}};
  return spec;
}

// `revision` travels with the mode, but the receipt above has no such member, so a receipt alone
// does not tell which revision it answers.
const json::RecordSpec<ApplyPermissionPolicyParams>& json_record(
    const ApplyPermissionPolicyParams*) {
  static const json::RecordSpec<ApplyPermissionPolicyParams> spec{
      "ApplyPermissionPolicyParams",
      {json::required<&ApplyPermissionPolicyParams::provider_session_id>("providerSessionId"),
       json::required<&ApplyPermissionPolicyParams::workspace_path>("workspacePath"),
       json::required<&ApplyPermissionPolicyParams::mode>("mode"),
       json::required<&ApplyPermissionPolicyParams::revision>("revision")}};
  return spec;
}

}  // namespace adapter_protocol::capabilities
