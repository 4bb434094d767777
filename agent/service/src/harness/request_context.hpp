// How a request is labelled in diagnostics: by the provider session and turn its params name,
// when those are safe to show.
#pragma once

#include <optional>
#include <string>

#include "support/json/value.hpp"

namespace orbivel_agent::harness {

class BridgeDiagnostics;

struct RequestContext {
  std::string provider_session_id;
  std::optional<std::string> turn_id;
};

// Nothing when "providerSessionId" is missing, not a string or refused by the recorder; the
// turn id is left out under the same tests.
std::optional<RequestContext> debug_request_context(const support::json::Value& params,
                                                    BridgeDiagnostics& recorder);

}  // namespace orbivel_agent::harness
