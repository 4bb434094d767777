// The composer's model facts for the selected conversation: the coding agents to choose from,
// the chosen one's models with their thinking levels and defaults, and its attachment limits.
// Reads wait for an agent that is still discovering models (a few spaced retries), and every
// load is bounded by a deadline per read and a budget for the whole load.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "libclient/boundary.hpp"

namespace libclient {

struct ModelCatalogLimits {
  static constexpr std::uint32_t kReadDeadlineMs = 15'000;
  static constexpr std::uint32_t kBudgetMs = 15'000;
  static constexpr std::size_t kReplyBytes = 1'048'576;
  static constexpr std::uint32_t kRetryDelaysMs[] = {500, 1000, 2000, 3000, 4000};
};

inline constexpr std::string_view kModelsLoadFailed =
    "Can\u2019t load models. Check your connection and try again.";
inline constexpr std::string_view kModelsStillLoading =
    "Models are still loading. Try refreshing models.";
inline constexpr std::string_view kModelsTooSlow =
    "Loading models took too long. Try refreshing models.";

class ModelCatalogWorkflow {
 public:
  ModelCatalogWorkflow();
  ~ModelCatalogWorkflow();
  ModelCatalogWorkflow(const ModelCatalogWorkflow&) = delete;
  ModelCatalogWorkflow& operator=(const ModelCatalogWorkflow&) = delete;

  // {"revision", "effects"}; an event that cannot be read is refused with a sentence.
  Outcome dispatch(const Json& event);
  Json snapshot() const;
  bool is_effect_current(const Json& effect) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

support::Result<std::unique_ptr<Instance>> make_model_catalog_workflow(const Json& args);

}  // namespace libclient
