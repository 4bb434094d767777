// The adapter manager's error value: a short lower-case phrase, and the causes beneath it.
//
// Errors kept for later display (an operation's error, a refresh error) keep only `message`;
// `text()` joins the causes for logs and tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/expected.hpp"

namespace orbivel_adapter_manager {

struct Error {
  std::string message;
  std::vector<std::string> causes;  // outermost first

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}

  // `context` on top of `cause`, whose own causes are kept beneath it.
  static Error wrap(std::string context, Error cause) {
    Error outer(std::move(context));
    outer.causes.push_back(std::move(cause.message));
    for (auto& inner : cause.causes) outer.causes.push_back(std::move(inner));
    return outer;
  }

  // "message: cause: deeper cause".
  std::string text() const {
    std::string out = message;
    for (const auto& cause : causes) out += ": " + cause;
    return out;
  }
};

template <typename T>
using Expected = support::Expected<T, Error>;

inline support::Unexpected<Error> fail(std::string message) {
  return support::unexpected(Error(std::move(message)));
}
inline support::Unexpected<Error> fail(std::string context, Error cause) {
  return support::unexpected(Error::wrap(std::move(context), std::move(cause)));
}

}  // namespace orbivel_adapter_manager
