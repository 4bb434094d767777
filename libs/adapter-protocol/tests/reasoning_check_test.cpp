/*
 * Pins the check that decides whether a reasoning selection may be used, given the adapter's
 * capability, an optional requested model and the model list. The helper run reduces each result
 * to pass, unsupported or invalid and checks the code and message of a refusal on the way, so
 * cases state just the outcome. The tests follow the order of decisions: keep passes at once, then
 * the capability is required, then the selected model is consulted if one can be found.
 */
#include "adapter_protocol/reasoning_check.hpp"

#include <gtest/gtest.h>

namespace adapter_protocol::capabilities {
namespace {

using Kind = ReasoningSelection::Kind;

// Passing nullopt and passing an empty vector mean different things: the first leaves the model
// without a list, the second gives it a list that accepts no option.
ModelDescriptor model(std::string id, std::optional<std::vector<std::string>> option_ids,
                      bool supports_default) {
  ModelDescriptor descriptor{std::move(id), "Model",      false,
                             std::nullopt,  std::nullopt, supports_default};
  if (option_ids) {
    // Creates the list before the loop, so an empty option_ids still yields a present, empty list
    // rather than none.
    descriptor.supported_reasoning_options.emplace();
    for (auto& option_id : *option_ids) {
      descriptor.supported_reasoning_options->push_back({option_id, ReasoningLevel::high});
    }
  }
  return descriptor;
}

enum class Outcome { pass, unsupported, invalid };

// A wrong code or message is recorded as a test failure here, yet an Outcome is still returned, so
// the caller's own comparison also runs.
Outcome run(const ReasoningSelection& selection, bool supports,
            std::optional<std::string> requested, const ListModelsResult& models) {
  auto result = check_reasoning_selection(selection, supports, requested, models);
  if (result) return Outcome::pass;
  if (result.error().code == kReasoningUnsupportedCode) {
    EXPECT_EQ(result.error().message, "the selected adapter does not support reasoning choices");
    return Outcome::unsupported;
  }
  // The code is spelled out as a literal, so a change to its text fails the test.
  EXPECT_EQ(result.error().code, "harness.reasoning_invalid");
  EXPECT_EQ(result.error().message, "reasoning selection is not supported by the selected model");
  return Outcome::invalid;
}

TEST(ReasoningCheck, KeepPassesWhateverTheAdapterDeclared) {
  // An empty model list and an unknown requested id make no difference to keep.
  EXPECT_EQ(run(ReasoningSelection::keep(), false, std::nullopt, {}), Outcome::pass);
  EXPECT_EQ(run(ReasoningSelection::keep(), false, "missing", {}), Outcome::pass);
}

TEST(ReasoningCheck, AnyOtherSelectionNeedsTheCapabilityFirst) {
  // Even a selection the model would refuse reports the missing capability.
  const ListModelsResult models{{model("m1", std::vector<std::string>{}, false)}, "m1", {}};
  // m1 has an empty option list and no default support, so with the capability both selections
  // would be invalid; getting unsupported shows which check comes first.
  EXPECT_EQ(run(ReasoningSelection::model_default(), false, std::nullopt, models),
            Outcome::unsupported);
  EXPECT_EQ(run(ReasoningSelection::option(""), false, std::nullopt, models), Outcome::unsupported);
}

struct SelectionCase {
  const char* what;
  ReasoningSelection selection;
  // When empty, the list's current model is used instead.
  std::optional<std::string> requested;
  Outcome expected;
};

TEST(ReasoningCheck, SelectionAgainstTheSelectedModel) {
  // m1 lists o1 and accepts model_default; m2 lists nothing (empty list); m3 has no list;
  // "dup" twice: the first entry wins.
  const ListModelsResult models{
      {model("m1", std::vector<std::string>{"o1"}, true),
       model("m2", std::vector<std::string>{}, false), model("m3", std::nullopt, false),
       model("dup", std::vector<std::string>{"first"}, true),
       model("dup", std::vector<std::string>{"second"}, false)},
      "m2",
      std::nullopt};
  // The current model is m2, which refuses everything tried here. The row without a request is
  // invalid only because of that fallback; with no model found, model_default would pass. Likewise
  // o1 with m1 requested passes because m1 lists it, while m2 would refuse it. An id matching no
  // entry leaves nothing to check against, so the selection is accepted.
  const SelectionCase cases[] = {
      {"listed option", ReasoningSelection::option("o1"), "m1", Outcome::pass},
      {"unlisted option", ReasoningSelection::option("o2"), "m1", Outcome::invalid},
      {"empty option id", ReasoningSelection::option(""), "m3", Outcome::invalid},
      {"empty list refuses every option", ReasoningSelection::option("o1"), "m2", Outcome::invalid},
      {"no list accepts any option", ReasoningSelection::option("anything"), "m3", Outcome::pass},
      {"unknown model accepts any option", ReasoningSelection::option("x"), "nope", Outcome::pass},
      {"unknown model accepts default", ReasoningSelection::model_default(), "nope", Outcome::pass},
      {"model default supported", ReasoningSelection::model_default(), "m1", Outcome::pass},
      {"model default unsupported", ReasoningSelection::model_default(), "m3", Outcome::invalid},
      {"current model used without a request", ReasoningSelection::model_default(), std::nullopt,
       Outcome::invalid},
      {"requested model wins over current", ReasoningSelection::option("o1"), "m1", Outcome::pass},
      {"first duplicate wins (option)", ReasoningSelection::option("second"), "dup",
       Outcome::invalid},
      {"first duplicate wins (default)", ReasoningSelection::model_default(), "dup", Outcome::pass},
  };
  for (const SelectionCase& c : cases) {
    EXPECT_EQ(run(c.selection, true, c.requested, models), c.expected) << c.what;
  }
}

TEST(ReasoningCheck, WithoutAnyModelIdOnlyAnEmptyOptionIsRefused) {
  const ListModelsResult models{{model("m1", std::vector<std::string>{}, false)}, {}, {}};
  EXPECT_EQ(run(ReasoningSelection::option(""), true, std::nullopt, models), Outcome::invalid);
  EXPECT_EQ(run(ReasoningSelection::option("o9"), true, std::nullopt, models), Outcome::pass);
  EXPECT_EQ(run(ReasoningSelection::model_default(), true, std::nullopt, models), Outcome::pass);
}

}  // namespace
}  // namespace adapter_protocol::capabilities
