#include "harness/runtime/turn_start_selection.hpp"

#include "harness/runtime/requests.hpp"

namespace orbivel_agent::harness::runtime {

support::Expected<TurnStartSelection, Error> read_turn_start_selection(std::string_view payload) {
  auto request = decode_request<TurnStartRequest>(payload);
  SUPPORT_RETURN_IF_ERROR(request);
  return TurnStartSelection{std::move(request->harness), std::move(request->expected_harness),
                            std::move(request->workspace), std::move(request->model_id),
                            !request->input.empty()};
}

}  // namespace orbivel_agent::harness::runtime
