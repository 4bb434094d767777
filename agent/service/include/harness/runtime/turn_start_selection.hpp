// What the coordinator reads of a "turn.start" payload before the runtime sees it: the coding
// agent the turn asks for, the one the device believes the session has, the workspace and the
// model. The payload is read with the runtime's own strict reader, so both agree on what a
// valid turn start is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "data_directory/error.hpp"
#include "support/expected.hpp"

namespace orbivel_agent::harness::runtime {

struct TurnStartSelection {
  std::optional<std::string> harness;
  std::optional<std::string> expected_harness;
  std::optional<std::string> workspace;
  std::optional<std::string> model_id;
  bool has_input = false;
};

// The selection, or the reader's one-line message.
support::Expected<TurnStartSelection, Error> read_turn_start_selection(std::string_view payload);

}  // namespace orbivel_agent::harness::runtime
