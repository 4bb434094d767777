// Adapter sign-in records: the sign-in state the agent writes in reply to the "adapter.auth."
// queries, and the small request records it reads from their payloads (and from the
// "adapter.update" / "adapter.remove" commands, which carry an AdapterAuthId).
//
// Request readers are stricter than the other protocol records: a key the record does not know
// is refused, not skipped, and nesting deeper than 128 levels is refused. Their messages are
// the JSON reader's and must not reach clients; callers answer with the texts below.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapter_protocol/auth.hpp"
#include "support/expected.hpp"
#include "support/json/error.hpp"
#include "support/json/record.hpp"

namespace agent_protocol_contracts::authentication {

using adapter_protocol::capabilities::AuthMethod;
using adapter_protocol::capabilities::AuthResponse;
using adapter_protocol::capabilities::AuthStatus;
using adapter_protocol::capabilities::AuthUpdate;
using adapter_protocol::capabilities::CredentialChangePolicy;

inline constexpr std::string_view kUnsupportedReason =
    "This adapter does not provide authentication management.";
inline constexpr std::string_view kInvalidRequest = "Invalid authentication request.";
inline constexpr std::string_view kUnsupportedOperation = "Unsupported authentication operation.";
inline constexpr std::string_view kInvalidAdapterCode = "adapter.invalid";
inline constexpr std::string_view kInvalidAdapterMessage = "invalid adapter operation";

// The sign-in state of one adapter. `flow` goes only to the connection that owns the flow;
// `busy` tells everybody that some flow is starting, waiting or verifying.
struct AdapterAuthentication {
  std::uint32_t schema_version = 1;
  bool supported = false;
  std::vector<AuthMethod> methods;
  AuthStatus status;
  bool busy = false;
  std::optional<CredentialChangePolicy> credential_change_policy;
  std::optional<AuthUpdate> flow;
  std::optional<std::string> unsupported_reason;

  bool operator==(const AdapterAuthentication&) const = default;
};

struct AdapterAuthId {  // "adapter.auth.get", "adapter.auth.logout", "adapter.update/remove"
  std::string id;

  bool operator==(const AdapterAuthId&) const = default;
};

struct AdapterAuthStart {  // "adapter.auth.start"
  std::string id;
  std::string method_id;

  bool operator==(const AdapterAuthStart&) const = default;
};

struct AdapterAuthCancel {  // "adapter.auth.cancel"
  std::string id;
  std::string flow_id;

  bool operator==(const AdapterAuthCancel&) const = default;
};

// "adapter.auth.respond". `response.value` is a secret (an API key, a callback address).
struct AdapterAuthRespond {
  std::string id;
  std::string flow_id;
  std::string interaction_id;
  AuthResponse response;

  bool operator==(const AdapterAuthRespond&) const = default;
};

using ReadError = support::json::Error;

// Compact JSON; optional keys without a value are left out, never written as null. Fails only
// when a text is not valid UTF-8, and then nothing may be sent.
support::Expected<std::string, std::string> write_adapter_authentication(
    const AdapterAuthentication& state);

support::Expected<AdapterAuthId, ReadError> read_adapter_auth_id(std::string_view payload);
support::Expected<AdapterAuthStart, ReadError> read_adapter_auth_start(std::string_view payload);
support::Expected<AdapterAuthCancel, ReadError> read_adapter_auth_cancel(std::string_view payload);
support::Expected<AdapterAuthRespond, ReadError> read_adapter_auth_respond(
    std::string_view payload);

// JSON codec hooks.
const support::json::RecordSpec<AdapterAuthentication>& json_record(const AdapterAuthentication*);
const support::json::RecordSpec<AdapterAuthId>& json_record(const AdapterAuthId*);
const support::json::RecordSpec<AdapterAuthStart>& json_record(const AdapterAuthStart*);
const support::json::RecordSpec<AdapterAuthCancel>& json_record(const AdapterAuthCancel*);
const support::json::RecordSpec<AdapterAuthRespond>& json_record(const AdapterAuthRespond*);

}  // namespace agent_protocol_contracts::authentication
