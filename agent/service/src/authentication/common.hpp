// What the endpoint and its flows both use: the failure of a request, and whether a flow is
// still under way.
#pragma once

#include <string>
#include <string_view>

#include "authentication/endpoint.hpp"
#include "support/expected.hpp"

namespace orbivel_agent::authentication::common {

inline support::Unexpected<Error> failure(std::string_view text) {
  return support::unexpected(Error(std::string(text)));
}

inline bool running(AuthProgress p) {
  return p == AuthProgress::starting || p == AuthProgress::waiting || p == AuthProgress::verifying;
}

}  // namespace orbivel_agent::authentication::common
