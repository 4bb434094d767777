// Signing an adapter's user in to the coding-agent provider: the adapter's methods, state and
// flow updates, and the agent's answers. The records check only their JSON shape; every rule
// about flows belongs to the sign-in endpoint.
//
// Answers carry secrets (API keys, callback addresses with codes). Their `debug_string` is the
// only text form meant for logs and diagnostics, and it never shows the secret.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/expected.hpp"
#include "support/json/record.hpp"

namespace adapter_protocol::capabilities {

enum class AuthScheme { oauth, api_key };
inline std::span<const std::string_view> json_enum_texts(AuthScheme) {
  static constexpr std::string_view texts[] = {"oauth", "api_key"};
  return texts;
}

// The adapter's rule for when credentials may change.
enum class CredentialChangePolicy { require_no_sessions };
inline std::span<const std::string_view> json_enum_texts(CredentialChangePolicy) {
  static constexpr std::string_view texts[] = {"require_no_sessions"};
  return texts;
}

struct AuthMethod {
  std::string id;
  std::string label;
  AuthScheme scheme = AuthScheme::oauth;

  bool operator==(const AuthMethod&) const = default;
};

// Result of "auth_methods".
struct AuthMethodsResult {
  std::vector<AuthMethod> methods;
  CredentialChangePolicy credential_change_policy = CredentialChangePolicy::require_no_sessions;

  bool operator==(const AuthMethodsResult&) const = default;
};

enum class AuthState { authenticated, signed_out, expired, unknown };
inline std::span<const std::string_view> json_enum_texts(AuthState) {
  static constexpr std::string_view texts[] = {"authenticated", "signed_out", "expired", "unknown"};
  return texts;
}

// Result of "auth_status" and "auth_logout".
struct AuthStatus {
  AuthState state = AuthState::unknown;
  bool ready = false;
  std::optional<std::string> method_id;

  bool operator==(const AuthStatus&) const = default;
};

// The last four end a flow.
enum class AuthProgress { starting, waiting, verifying, succeeded, failed, cancelled, expired };
inline std::span<const std::string_view> json_enum_texts(AuthProgress) {
  static constexpr std::string_view texts[] = {"starting", "waiting",   "verifying", "succeeded",
                                               "failed",   "cancelled", "expired"};
  return texts;
}

// The adapter's reason code for a flow that went wrong.
enum class AuthError {
  rejected,
  unavailable,
  unsupported_method,
  busy,
  stale_interaction,
  invalid_input,
};
inline std::span<const std::string_view> json_enum_texts(AuthError) {
  static constexpr std::string_view texts[] = {"rejected",           "unavailable",
                                               "unsupported_method", "busy",
                                               "stale_interaction",  "invalid_input"};
  return texts;
}

// What the user must do now; tagged by "kind" in its JSON object.
struct AuthBrowserInteraction {  // "browser"
  std::string url;
  bool callback = false;  // the adapter takes the browser's callback address back as an answer

  bool operator==(const AuthBrowserInteraction&) const = default;
};
struct AuthDeviceCodeInteraction {  // "device_code"
  std::string url;
  std::string code;

  bool operator==(const AuthDeviceCodeInteraction&) const = default;
};
struct AuthSecretInputInteraction {  // "secret_input"
  std::string label;

  bool operator==(const AuthSecretInputInteraction&) const = default;
};
using AuthInteraction =
    std::variant<AuthBrowserInteraction, AuthDeviceCodeInteraction, AuthSecretInputInteraction>;

// An object tagged by "kind" ("browser", "device_code", "secret_input"), the tag anywhere among
// the members and written first; or the array form [kind, fields...].
support::Expected<void, support::json::Error> json_read(const support::json::Value& v,
                                                        AuthInteraction& out,
                                                        support::json::Reader& r);
support::json::Value json_value(const AuthInteraction& interaction);
void json_write(const AuthInteraction& interaction, support::json::TextWriter& w);

// One sign-in flow's state; the result of "auth_start", "auth_respond", "auth_cancel" and the
// params of the "auth_update" notification.
struct AuthUpdate {
  std::string flow_id;
  std::uint64_t revision = 0;
  AuthProgress progress = AuthProgress::starting;
  AuthStatus status;
  std::uint64_t expires_at_ms = 0;
  std::optional<std::string> interaction_id;
  std::optional<AuthInteraction> interaction;
  std::optional<AuthError> error;

  bool operator==(const AuthUpdate&) const = default;
};

// The user's answer to an interaction. `value` is a secret: a typed-in key, or a callback
// address that may hold an authorization code.
struct AuthResponse {
  enum class Kind { secret, callback };

  Kind kind = Kind::secret;
  std::string value;

  // {"kind":"secret","value":"<redacted>"}-like text for logs; never the value.
  std::string debug_string() const;

  bool operator==(const AuthResponse&) const = default;
};

inline std::span<const std::string_view> json_enum_texts(AuthResponse::Kind) {
  static constexpr std::string_view texts[] = {"secret", "callback"};
  return texts;
}

// Params of "auth_respond".
struct AuthRespondParams {
  std::string flow_id;
  std::string interaction_id;
  AuthResponse response;

  // Names the flow and interaction; the answer's value shows as "<redacted>".
  std::string debug_string() const;

  bool operator==(const AuthRespondParams&) const = default;
};

const support::json::RecordSpec<AuthMethod>& json_record(const AuthMethod*);
const support::json::RecordSpec<AuthMethodsResult>& json_record(const AuthMethodsResult*);
const support::json::RecordSpec<AuthStatus>& json_record(const AuthStatus*);
const support::json::RecordSpec<AuthBrowserInteraction>& json_record(const AuthBrowserInteraction*);
const support::json::RecordSpec<AuthDeviceCodeInteraction>& json_record(
    const AuthDeviceCodeInteraction*);
const support::json::RecordSpec<AuthSecretInputInteraction>& json_record(
    const AuthSecretInputInteraction*);
const support::json::RecordSpec<AuthUpdate>& json_record(const AuthUpdate*);
const support::json::RecordSpec<AuthResponse>& json_record(const AuthResponse*);
const support::json::RecordSpec<AuthRespondParams>& json_record(const AuthRespondParams*);

// Streams print the redacted form, so a stray log line or test failure cannot show the secret.
std::ostream& operator<<(std::ostream& out, const AuthResponse& response);
std::ostream& operator<<(std::ostream& out, const AuthRespondParams& params);

}  // namespace adapter_protocol::capabilities
