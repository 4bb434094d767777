/*
 * Reads string members from a request's params and passes each through the recorder's
 * safe_identifier before it can become a diagnostic label.
 */
#include "harness/request_context.hpp"

#include "harness/diagnostics.hpp"

namespace orbivel_agent::harness {
namespace {

std::optional<std::string> safe_member(const support::json::Value& params, std::string_view key,
                                       BridgeDiagnostics& recorder) {
  const support::json::Value* member = params.find(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return recorder.safe_identifier(*member->if_string());
}

}  // namespace

std::optional<RequestContext> debug_request_context(const support::json::Value& params,
                                                    BridgeDiagnostics& recorder) {
  auto session = safe_member(params, "providerSessionId", recorder);
  // A turn without a usable session gives no context at all, and RequestRecord then falls back to
  // single events.
  if (!session) return std::nullopt;
  return RequestContext{std::move(*session), safe_member(params, "turnId", recorder)};
}

}  // namespace orbivel_agent::harness
