/*
 * Describes the JSON form of model lists and of the state update that carries one. The functions
 * return static specs that tie a member to its camelCase key, and the same spec serves whoever
 * asks for that type.
 */
#include "adapter_protocol/model.hpp"

namespace adapter_protocol::capabilities {
namespace json = support::json;

// An absent `supportedReasoningOptions` differs from an empty list: check_reasoning_selection
// accepts any non-empty option id when it is absent and refuses them all when it is empty.
// `supportsReasoningDefault` is registered as defaulted, and a false value there refuses a
// model_default selection.
const json::RecordSpec<ModelDescriptor>& json_record(const ModelDescriptor*) {
  static const json::RecordSpec<ModelDescriptor> spec{
      "ModelDescriptor",
      {json::required<&ModelDescriptor::id>("id"),
       json::required<&ModelDescriptor::display_name>("displayName"),
       json::required<&ModelDescriptor::is_default>("isDefault"),
       json::optional<&ModelDescriptor::supported_reasoning_options>("supportedReasoningOptions"),
       json::optional<&ModelDescriptor::default_reasoning_option_id>("defaultReasoningOptionId"),
       json::defaulted<&ModelDescriptor::supports_reasoning_default>("supportsReasoningDefault")}};
  return spec;
}

const json::RecordSpec<ListModelsResult>& json_record(const ListModelsResult*) {
  static const json::RecordSpec<ListModelsResult> spec{
      "ListModelsResult",
      {json::required<&ListModelsResult::models>("models"),
       json::optional<&ListModelsResult::current_model_id>("currentModelId"),
       json::optional<&ListModelsResult::current_reasoning_option_id>("currentReasoningOptionId")}};
  return spec;
}

// Repeats the three members of ListModelsResult under the same keys and adds the session they
// belong to; keep the two key sets in step.
const json::RecordSpec<StateUpdateNotification>& json_record(const StateUpdateNotification*) {
  static const json::RecordSpec<StateUpdateNotification> spec{
      "StateUpdateNotification",
      {json::required<&StateUpdateNotification::provider_session_id>("providerSessionId"),
       json::required<&StateUpdateNotification::models>("models"),
       json::optional<&StateUpdateNotification::current_model_id>("currentModelId"),
       json::optional<&StateUpdateNotification::current_reasoning_option_id>(
           "currentReasoningOptionId")}};
  return spec;
}

}  // namespace adapter_protocol::capabilities
