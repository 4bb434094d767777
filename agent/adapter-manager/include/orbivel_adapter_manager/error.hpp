// The adapter manager's error value: the project's one, with a short lower-case phrase as its
// message and the causes beneath it.
//
// Errors kept for later display (an operation's error, a refresh error) keep only `message`;
// `chain()` joins the causes for logs and tests.
#pragma once

#include <string>
#include <utility>

#include "support/error.hpp"
#include "support/expected.hpp"

namespace orbivel_adapter_manager {

using Error = support::Error;

template <typename T>
using Expected = support::Expected<T, Error>;

inline support::Unexpected<Error> fail(std::string message) {
  return support::unexpected(Error(std::move(message)));
}
// `context` on top of `cause`, whose code and causes are kept beneath it.
inline support::Unexpected<Error> fail(std::string context, Error cause) {
  return support::unexpected(Error::wrap(std::move(context), std::move(cause)));
}

}  // namespace orbivel_adapter_manager
