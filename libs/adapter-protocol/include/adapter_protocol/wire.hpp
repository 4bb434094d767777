// The "initialize" handshake, the capability texts that gate optional methods, the table of
// every bridge method and notification, and the small records of replies and item
// notifications.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter_protocol/item.hpp"
#include "orbivel/build_info.hpp"
#include "support/expected.hpp"
#include "support/json/record.hpp"

namespace adapter_protocol::wire {

// What this agent speaks.
inline constexpr std::uint32_t kProtocolVersion = 2;
inline constexpr std::uint32_t kGrammarVersion = 1;
inline constexpr std::string_view kClientVersion = orbivel::build_info::kVersion;

// Client names, by the first user of an adapter process.
inline constexpr std::string_view kClientSession = "orbivel";
inline constexpr std::string_view kClientDiscovery = "orbivel-discovery";
inline constexpr std::string_view kClientAuth = "orbivel-auth";

// Host capabilities offered to every adapter, in this order.
inline constexpr std::array<std::string_view, 4> kHostCapabilities = {
    "approvals", "questions", "reasoning.options.v1", "permission.policy.v1"};

// Adapter capabilities the agent looks for (exact text; others are ignored).
namespace capability {
inline constexpr std::string_view kAttachments = "attachments.v1";
inline constexpr std::string_view kPermissionPolicy = "permission.policy.v1";
inline constexpr std::string_view kReasoningOptions = "reasoning.options.v1";
inline constexpr std::string_view kAccountLimits = "account.limits.v1";
inline constexpr std::string_view kModelsList = "models.list";
inline constexpr std::string_view kAuthentication = "authentication.v1";
}  // namespace capability

// Reasons given where a capability is missing.
inline constexpr std::string_view kNoAttachmentsReason =
    "This adapter has not advertised attachment support.";
inline constexpr std::string_view kNoPermissionPolicyReason =
    "This adapter has not advertised permission.policy.v1.";

struct ProtocolRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;

  // No rule ties min to max: a range with min above max holds no version.
  bool contains(std::uint32_t version) const { return min <= version && version <= max; }
  bool operator==(const ProtocolRange&) const = default;
};

struct ClientIdentity {
  std::string name;
  std::string version;
  bool operator==(const ClientIdentity&) const = default;
};

struct InitializeParams {
  ProtocolRange protocol;
  ProtocolRange grammar;
  ClientIdentity client;
  std::vector<std::string> host_capabilities;
};

struct AdapterIdentity {
  std::string id;
  std::string display_name;
  std::string version;
  std::string harness_kind;
  bool operator==(const AdapterIdentity&) const = default;
};

struct InitializeResult {
  ProtocolRange protocol;
  std::uint32_t grammar = 0;
  AdapterIdentity adapter;
  std::vector<std::string> capabilities;

  bool has_capability(std::string_view capability) const;
};

// The "error" of a JSON-RPC reply the agent writes.
struct RpcError {
  std::int32_t code = 0;
  std::string message;
};

// Params of the adapter's "item" notification.
struct ItemNotification {
  std::optional<std::string> provider_session_id;
  std::optional<std::string> turn_id;
  item::Item item;
};

// The params this agent sends, for the client name of the process's first user.
InitializeParams initialize_params(std::string_view client_name);

// Steps 3 and 4 of the handshake on the reply's "result": "invalid initialize result: <reader
// message>" when it does not read, "adapter protocol/grammar range mismatch" when the adapter
// does not speak protocol 2 and grammar 1.
support::Expected<InitializeResult, std::string> accept_initialize_result(
    const support::json::Value& result);

// -32601 "unknown method: <method>", the answer to an adapter request the agent does not
// handle (only when its id is a string; a request with any other id gets no reply).
RpcError unknown_method_error(std::string_view method);
inline constexpr std::int32_t kMethodNotFound = -32601;

// The text an adapter's error reply is shown as: its string "message", else "adapter error".
std::string adapter_error_message(const support::json::Value& error);

// The method table.
enum class MethodKind { request, notification };
enum class Direction { agent_to_adapter, adapter_to_agent };
struct Method {
  std::string_view name;
  MethodKind kind;
  Direction direction;
};
inline constexpr std::array<Method, 27> kMethods = {{
    {"initialize", MethodKind::request, Direction::agent_to_adapter},
    {"list_models", MethodKind::request, Direction::agent_to_adapter},
    {"create_session", MethodKind::request, Direction::agent_to_adapter},
    {"resume_session", MethodKind::request, Direction::agent_to_adapter},
    {"close_session", MethodKind::request, Direction::agent_to_adapter},
    {"start_turn", MethodKind::request, Direction::agent_to_adapter},
    {"start_turn_with_attachments", MethodKind::request, Direction::agent_to_adapter},
    {"cancel_turn", MethodKind::request, Direction::agent_to_adapter},
    {"permission_modes", MethodKind::request, Direction::agent_to_adapter},
    {"apply_permission_policy", MethodKind::request, Direction::agent_to_adapter},
    {"attachment_capabilities", MethodKind::request, Direction::agent_to_adapter},
    {"health", MethodKind::request, Direction::agent_to_adapter},
    {"account_limits", MethodKind::request, Direction::agent_to_adapter},
    {"auth_methods", MethodKind::request, Direction::agent_to_adapter},
    {"auth_status", MethodKind::request, Direction::agent_to_adapter},
    {"auth_start", MethodKind::request, Direction::agent_to_adapter},
    {"auth_respond", MethodKind::request, Direction::agent_to_adapter},
    {"auth_cancel", MethodKind::request, Direction::agent_to_adapter},
    {"auth_logout", MethodKind::request, Direction::agent_to_adapter},
    {"shutdown", MethodKind::request, Direction::agent_to_adapter},
    {"request_approval", MethodKind::request, Direction::adapter_to_agent},
    {"request_question", MethodKind::request, Direction::adapter_to_agent},
    {"item", MethodKind::notification, Direction::adapter_to_agent},
    {"turn", MethodKind::notification, Direction::adapter_to_agent},
    {"content", MethodKind::notification, Direction::adapter_to_agent},
    {"state_update", MethodKind::notification, Direction::adapter_to_agent},
    {"auth_update", MethodKind::notification, Direction::adapter_to_agent},
}};

const support::json::RecordSpec<ProtocolRange>& json_record(const ProtocolRange*);
const support::json::RecordSpec<ClientIdentity>& json_record(const ClientIdentity*);
const support::json::RecordSpec<InitializeParams>& json_record(const InitializeParams*);
const support::json::RecordSpec<AdapterIdentity>& json_record(const AdapterIdentity*);
const support::json::RecordSpec<InitializeResult>& json_record(const InitializeResult*);
const support::json::RecordSpec<RpcError>& json_record(const RpcError*);
const support::json::RecordSpec<ItemNotification>& json_record(const ItemNotification*);

}  // namespace adapter_protocol::wire
