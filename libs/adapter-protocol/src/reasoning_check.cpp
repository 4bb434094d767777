/*
 * Decides whether a reasoning selection may be sent, before any model is asked to use it. Adapter
 * support is checked first, then the selection is held against the model that would run: the
 * requested one, else the current one. What is not known about a model is let through, and only a
 * known conflict or an empty option id is refused.
 */
#include "adapter_protocol/reasoning_check.hpp"

namespace adapter_protocol::capabilities {
namespace {

const ModelDescriptor* find_model(const ListModelsResult& models, const std::string& id) {
  for (const ModelDescriptor& model : models.models) {
    if (model.id == id) return &model;
  }
  return nullptr;
}

// Precondition: the model's option list is set. It is dereferenced unchecked, and the caller tests
// it first.
bool lists_option(const ModelDescriptor& model, const std::string& option_id) {
  for (const ReasoningOptionDescriptor& option : *model.supported_reasoning_options) {
    if (option.option_id == option_id) return true;
  }
  return false;
}

}  // namespace

support::Expected<void, ReasoningRefusal> check_reasoning_selection(
    const ReasoningSelection& selection, bool adapter_supports_reasoning,
    const std::optional<std::string>& requested_model_id, const ListModelsResult& models) {
  using Kind = ReasoningSelection::Kind;
  const auto invalid =
      support::unexpected(ReasoningRefusal{kReasoningInvalidCode, kReasoningInvalidMessage});

  // Comes before the support check, so `keep` also passes for an adapter without reasoning.
  if (selection.kind == Kind::keep) return {};
  if (!adapter_supports_reasoning) {
    return support::unexpected(
        ReasoningRefusal{kReasoningUnsupportedCode, kReasoningUnsupportedMessage});
  }

  // Both branches are lvalues of one type, so this binds to an argument without copying it.
  const std::optional<std::string>& model_id =
      requested_model_id ? requested_model_id : models.current_model_id;
  if (!model_id) {
    if (selection.kind == Kind::option && selection.option_id.empty()) return invalid;
    return {};
  }
  const ModelDescriptor* model = find_model(models, *model_id);

  if (selection.kind == Kind::model_default) {
    // A model missing from the list passes, since nothing is known against it.
    if (model != nullptr && !model->supports_reasoning_default) return invalid;
    return {};
  }
  if (selection.option_id.empty()) return invalid;
  if (model != nullptr && model->supported_reasoning_options &&
      !lists_option(*model, selection.option_id)) {
    return invalid;
  }
  return {};
}

}  // namespace adapter_protocol::capabilities
