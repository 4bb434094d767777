// How much reasoning a model may spend, and which reasoning choice a session or turn asks for.
//
// Levels and option descriptors travel from the adapter to the agent inside model lists and on to
// clients unchanged; a selection travels from a client's turn to the adapter. Nothing here
// compares or orders levels.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/expected.hpp"
#include "support/json/record.hpp"

namespace adapter_protocol::capabilities {

// Written as its text; declaration order is the order reader messages list the texts in.
enum class ReasoningLevel {
  default_,  // "default"
  none,
  minimal,
  low,
  medium,
  high,
  x_high,
  max,
  ultra,
  ultra_code,
  other,
};

inline std::span<const std::string_view> json_enum_texts(ReasoningLevel) {
  static constexpr std::string_view texts[] = {"default", "none",       "minimal", "low",
                                               "medium",  "high",       "x_high",  "max",
                                               "ultra",   "ultra_code", "other"};
  return texts;
}

struct ReasoningOptionDescriptor {
  std::string option_id;
  ReasoningLevel level = ReasoningLevel::default_;
  std::optional<std::string> label;
  std::optional<std::string> config_id;

  bool operator==(const ReasoningOptionDescriptor&) const = default;
};

// `keep` changes nothing, `model_default` asks for the model's own default, `option` names one
// option. An `option` read from a client may carry an empty id; the turn check refuses it.
struct ReasoningSelection {
  enum class Kind { keep, model_default, option };

  Kind kind = Kind::keep;
  std::string option_id;  // meaningful for `option` only

  static ReasoningSelection keep() { return {}; }
  static ReasoningSelection model_default() { return {Kind::model_default, {}}; }
  static ReasoningSelection option(std::string id) { return {Kind::option, std::move(id)}; }

  bool operator==(const ReasoningSelection&) const = default;
};

const support::json::RecordSpec<ReasoningOptionDescriptor>& json_record(
    const ReasoningOptionDescriptor*);

// A selection is an object tagged by "kind" ({"kind":"option","optionId":"o1"}) or the array form
// ["option","o1"]. Null is refused and never means `keep`.
support::Expected<void, support::json::Error> json_read(const support::json::Value& v,
                                                        ReasoningSelection& out,
                                                        support::json::Reader& r);
support::json::Value json_value(const ReasoningSelection& selection);
void json_write(const ReasoningSelection& selection, support::json::TextWriter& w);

}  // namespace adapter_protocol::capabilities
