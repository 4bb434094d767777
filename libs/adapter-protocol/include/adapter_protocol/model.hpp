// An adapter's model catalogue: which models it offers, their reasoning options, and which model
// and option a provider session uses now. The records carry what the adapter reported unchanged:
// duplicate ids, several defaults and dangling option ids are all kept.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adapter_protocol/reasoning.hpp"
#include "support/json/record.hpp"

namespace adapter_protocol::capabilities {

struct ModelDescriptor {
  std::string id;
  std::string display_name;
  bool is_default = false;
  // An absent list and an empty one differ: without a list any option id is accepted, an empty
  // list refuses every option id.
  std::optional<std::vector<ReasoningOptionDescriptor>> supported_reasoning_options;
  std::optional<std::string> default_reasoning_option_id;
  bool supports_reasoning_default = false;

  bool operator==(const ModelDescriptor&) const = default;
};

// The result of "list_models"; also the agent's own record of a session's latest models.
struct ListModelsResult {
  std::vector<ModelDescriptor> models;
  std::optional<std::string> current_model_id;
  std::optional<std::string> current_reasoning_option_id;

  bool operator==(const ListModelsResult&) const = default;
};

// The params of the adapter's "state_update" notification; the agent only reads it.
struct StateUpdateNotification {
  std::string provider_session_id;
  std::vector<ModelDescriptor> models;
  std::optional<std::string> current_model_id;
  std::optional<std::string> current_reasoning_option_id;

  bool operator==(const StateUpdateNotification&) const = default;
};

const support::json::RecordSpec<ModelDescriptor>& json_record(const ModelDescriptor*);
const support::json::RecordSpec<ListModelsResult>& json_record(const ListModelsResult*);
const support::json::RecordSpec<StateUpdateNotification>& json_record(
    const StateUpdateNotification*);

}  // namespace adapter_protocol::capabilities
