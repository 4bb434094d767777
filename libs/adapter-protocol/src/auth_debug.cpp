// The redacted text forms of sign-in answers. Only the shape and the non-secret identifiers are
// shown; the answer's value is replaced whatever its kind, since a callback address can carry
// an authorization code as much as a typed-in key is a secret.
#include <ostream>

#include "adapter_protocol/auth.hpp"
#include "support/json/write.hpp"

namespace adapter_protocol::capabilities {
namespace {

const char* kind_text(AuthResponse::Kind kind) {
  return kind == AuthResponse::Kind::secret ? "secret" : "callback";
}

}  // namespace

std::string AuthResponse::debug_string() const {
  return std::string("{\"kind\":\"") + kind_text(kind) + "\",\"value\":\"<redacted>\"}";
}

std::string AuthRespondParams::debug_string() const {
  std::string out = "{\"flowId\":";
  support::json::write_string(flow_id, out);
  out += ",\"interactionId\":";
  support::json::write_string(interaction_id, out);
  out += ",\"response\":";
  out += response.debug_string();
  out += "}";
  return out;
}

std::ostream& operator<<(std::ostream& out, const AuthResponse& response) {
  return out << response.debug_string();
}

std::ostream& operator<<(std::ostream& out, const AuthRespondParams& params) {
  return out << params.debug_string();
}

}  // namespace adapter_protocol::capabilities
