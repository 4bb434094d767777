// Small readers of what an adapter sends: the "params" of a request or notification, read as
// one of the bridge's records, and the test for a text that holds nothing but white space.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "support/json/record.hpp"
#include "support/json/value.hpp"

namespace orbivel_agent::harness::runtime {

template <typename T>
std::optional<T> params_of(const support::json::Value& message) {
  const support::json::Value* params = message.find("params");
  auto record = support::json::read<T>(params ? *params : support::json::Value());
  if (!record) return std::nullopt;
  return std::move(*record);
}

inline bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace orbivel_agent::harness::runtime
