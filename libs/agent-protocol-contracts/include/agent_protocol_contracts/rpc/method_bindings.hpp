// One handler for each row of the method table, found by a request's kind and method.
//
// The rows are the table's (methods.hpp); a binding names its row exactly as the table does, and
// each row takes one handler, once. Finding a request's handler is the table's own lookup (an
// exact name first, else the first prefix row), so the bindings never compare names themselves.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_protocol_contracts/rpc/methods.hpp"

namespace agent_protocol_contracts::rpc::methods {

// The row's place in kMethods; kMethods.size() for a method the table does not know.
constexpr std::size_t row_of(Kind kind, std::string_view name) {
  for (std::size_t row = 0; row < kMethods.size(); ++row) {
    if (kMethods[row].kind == kind && kMethods[row].name == name) return row;
  }
  return kMethods.size();
}

template <typename Handler>
class MethodBindings {
 public:
  // Binds the row named `name` (a prefix row by its prefix). False, and nothing bound, when the
  // table has no such row or the row has its handler already.
  bool bind(Kind kind, std::string_view name, Handler handler) {
    const std::size_t row = row_of(kind, name);
    if (row == kMethods.size() || handlers_[row]) return false;
    handlers_[row] = std::move(handler);
    return true;
  }

  // The handler of the row that answers the request; nullptr when the table does not know the
  // method or its row is unbound.
  const Handler* find(Kind kind, std::string_view method) const {
    const Method* entry = methods::find(kind, method);
    if (entry == nullptr) return nullptr;
    const auto& handler = handlers_[static_cast<std::size_t>(entry - kMethods.data())];
    return handler ? &*handler : nullptr;
  }

  bool is_bound(std::size_t row) const { return row < handlers_.size() && handlers_[row]; }

  // The rows without a handler, in table order.
  std::vector<const Method*> unbound() const {
    std::vector<const Method*> rows;
    for (std::size_t row = 0; row < kMethods.size(); ++row) {
      if (!handlers_[row]) rows.push_back(&kMethods[row]);
    }
    return rows;
  }

 private:
  std::array<std::optional<Handler>, kMethods.size()> handlers_;
};

}  // namespace agent_protocol_contracts::rpc::methods
