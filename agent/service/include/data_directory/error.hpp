// The agent's error value: the project's one, a code, the text a user sees and the causes
// beneath it.
//
// The error record a parent process receives carries only the outermost text; the causes are
// kept for diagnostics lines. Errors are values: nothing here throws.
#pragma once

#include <cstring>
#include <system_error>

#include <boost/system/error_code.hpp>

#include "support/error.hpp"

namespace orbivel_agent {

using Error = support::Error;

// The one conversion of the operating system's failures: its words for an errno value, or for
// an error code of the standard library or of Boost (Asio, Beast, TLS), unchanged.
inline Error system_error(int code) {
  return Error(std::strerror(code));
}
inline Error system_error(const std::error_code& code) {
  return Error(code.message());
}
inline Error system_error(const boost::system::error_code& code) {
  return Error(code.message());
}

}  // namespace orbivel_agent
