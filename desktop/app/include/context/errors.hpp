// The desktop's ways of making its one error value (support::Error) from what lies beneath it.
//
// Each foreign library's failure becomes an Error here and nowhere else: the operating system's
// errno and Boost's error codes (Asio, Beast and Asio's OpenSSL category alike). The foreign text
// goes into `message` unchanged, so what a person saw before still reads the same; `code` names
// the kind of failure for the caller. (The credential store turns libsecret's GError into its
// own StoreError in secret_service_store.cpp, the one place that speaks to it.)
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/system/error_code.hpp>

#include "support/error.hpp"

namespace orbivel_desktop::context {

// An errno value: the C library's sentence for it.
inline support::Error os_error(std::string code, int errno_value) {
  return support::Error(std::move(code), std::system_category().message(errno_value));
}

// A Boost error code: its own sentence.
inline support::Error boost_error(std::string code, const boost::system::error_code& ec) {
  return support::Error(std::move(code), ec.message());
}

// A sentence a person reads as `lead` followed by the cause's own words ("Agent connection
// failed: Connection refused"). The cause's code and deeper causes are kept; its words stay in
// the sentence, which is what the page and standard error have always shown.
inline support::Error prefixed(std::string_view lead, support::Error cause) {
  support::Error error(std::move(cause.code), std::string(lead) + cause.message);
  error.causes = std::move(cause.causes);
  return error;
}

}  // namespace orbivel_desktop::context
