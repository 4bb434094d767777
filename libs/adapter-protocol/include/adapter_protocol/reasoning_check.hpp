// The check a turn's reasoning selection must pass before the turn goes to the adapter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "adapter_protocol/model.hpp"
#include "adapter_protocol/reasoning.hpp"
#include "support/expected.hpp"

namespace adapter_protocol::capabilities {

inline constexpr std::string_view kReasoningUnsupportedCode = "harness.reasoning_unsupported";
inline constexpr std::string_view kReasoningUnsupportedMessage =
    "the selected adapter does not support reasoning choices";
inline constexpr std::string_view kReasoningInvalidCode = "harness.reasoning_invalid";
inline constexpr std::string_view kReasoningInvalidMessage =
    "reasoning selection is not supported by the selected model";

// A refusal as the turn's protocol error: one of the two code/message pairs above.
struct ReasoningRefusal {
  std::string_view code;
  std::string_view message;

  bool operator==(const ReasoningRefusal&) const = default;
};

// `keep` always passes. Any other selection needs an adapter that declared reasoning choices, and
// is then checked against the model the turn runs on: the requested model id when given, else the
// list's current model id, looked up by exact id (first match wins). A model that is not listed,
// or that lists no options, accepts any non-empty option id.
support::Expected<void, ReasoningRefusal> check_reasoning_selection(
    const ReasoningSelection& selection, bool adapter_supports_reasoning,
    const std::optional<std::string>& requested_model_id, const ListModelsResult& models);

}  // namespace adapter_protocol::capabilities
