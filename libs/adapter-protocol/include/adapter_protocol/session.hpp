// Creating, resuming and closing a provider session, and the adapter's opaque resumable state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter_protocol/model.hpp"
#include "adapter_protocol/reasoning.hpp"
#include "support/json/record.hpp"

namespace adapter_protocol::capabilities {

// Opaque to the agent: carried back to the adapter exactly as reported. The store keeps it as
// the compact text written below, so reading that text back must give an equal state.
struct AdapterState {
  std::uint32_t schema_version = 0;
  std::string bytes;  // may be empty; never trimmed or re-encoded

  bool operator==(const AdapterState&) const = default;
};

// Params of "create_session".
struct CreateSessionParams {
  std::string workspace_path;
  std::optional<std::string> model_id;
  ReasoningSelection reasoning;
};

// Params of "resume_session".
struct ResumeSessionParams {
  std::string provider_session_id;
  std::string workspace_path;
  AdapterState state;
  std::optional<std::string> model_id;
  ReasoningSelection reasoning;
};

// Params of "close_session".
struct CloseSessionParams {
  std::string provider_session_id;
};

// Result of "create_session". A missing "models" reads as empty; null is refused.
struct CreateSessionResult {
  std::string provider_session_id;
  AdapterState state;
  std::vector<ModelDescriptor> models;
  std::optional<std::string> current_model_id;
  std::optional<std::string> current_reasoning_option_id;

  bool operator==(const CreateSessionResult&) const = default;
};

// The store's copy of a state is `write_text` of it: {"schemaVersion":1,"bytes":"..."}, keys in
// this order. Params are sent as `to_value`, so their keys (and the state's inside them) come out
// in byte order.
const support::json::RecordSpec<AdapterState>& json_record(const AdapterState*);
const support::json::RecordSpec<CreateSessionParams>& json_record(const CreateSessionParams*);
const support::json::RecordSpec<ResumeSessionParams>& json_record(const ResumeSessionParams*);
const support::json::RecordSpec<CloseSessionParams>& json_record(const CloseSessionParams*);
const support::json::RecordSpec<CreateSessionResult>& json_record(const CreateSessionResult*);

}  // namespace adapter_protocol::capabilities
