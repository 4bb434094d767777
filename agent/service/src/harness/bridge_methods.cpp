/*
 * Gives the adapter's methods typed C++ signatures. Each function builds the JSON parameters,
 * awaits the client's reply, returns early on an error and otherwise turns the result into a typed
 * value, or ignores it where only success counts. The variants with a dispatch signal pass it on
 * to the client with the request. Arguments are taken by value because a coroutine keeps its own
 * copies while suspended, whereas a reference could dangle.
 */
#include "harness/bridge_methods.hpp"

#include <fmt/format.h>

#include "support/json/record.hpp"

namespace orbivel_agent::harness {
namespace json = support::json;
using support::unexpected;

namespace {

// A reply that arrived but does not fit the expected record becomes an error naming the method, so
// a mismatch with the adapter can be traced to one call.
template <typename T>
support::Expected<T, Error> read_result(const json::Value& result, std::string_view method) {
  auto record = json::read<T>(result);
  if (!record) {
    return unexpected(fmt::format("invalid {} result: {}", method, record.error().message()));
  }
  return std::move(*record);
}

// No option means keep, which is sent explicitly and leaves the choice as it is. An empty string
// still counts as a given option.
caps::ReasoningSelection reasoning_for(const std::optional<std::string>& option_id) {
  return option_id ? caps::ReasoningSelection::option(*option_id)
                   : caps::ReasoningSelection::keep();
}

// Lenient on purpose of the return type: a missing or non-string reason gives no value and not an
// error, so the turn still counts as answered. {"stopReason":"done"} gives "done", while
// {"stopReason":7} gives nothing.
std::optional<std::string> stop_reason(const json::Value& result) {
  const json::Value* reason = result.find("stopReason");
  if (reason && reason->is_string()) return *reason->if_string();
  return std::nullopt;
}

}  // namespace

BridgeResult<caps::ListModelsResult> list_models(std::shared_ptr<BridgeClient> client,
                                                 std::optional<std::string> provider_session_id) {
  json::Object params;
  // The key is left out when there is no session, and not sent as null, so the adapter gets an
  // empty object.
  if (provider_session_id) params.emplace("providerSessionId", std::move(*provider_session_id));
  auto reply = co_await client->request("list_models", std::move(params));
  SUPPORT_CO_RETURN_IF_ERROR(reply);
  co_return read_result<caps::ListModelsResult>(*reply, "list_models");
}

BridgeResult<caps::CreateSessionResult> create_session(
    std::shared_ptr<BridgeClient> client, std::string workspace_path,
    std::optional<std::string> model_id, std::optional<std::string> reasoning_option_id) {
  // Fields are set one by one: g++ 12 mis-destroys aggregates built with braces in coroutines.
  caps::CreateSessionParams params;
  params.workspace_path = std::move(workspace_path);
  // An absent model is passed on as absent; no default is chosen here.
  params.model_id = std::move(model_id);
  params.reasoning = reasoning_for(reasoning_option_id);
  auto reply = co_await client->request("create_session", json::to_value(params));
  SUPPORT_CO_RETURN_IF_ERROR(reply);
  co_return read_result<caps::CreateSessionResult>(*reply, "create_session");
}

// The caller's state is moved into the request, and the value returned is the one decoded from the
// reply. A caller that goes on with the session should work from the returned state, not from the
// one it passed in.
BridgeResult<caps::AdapterState> resume_session(std::shared_ptr<BridgeClient> client,
                                                std::string provider_session_id,
                                                std::string workspace_path,
                                                caps::AdapterState state,
                                                std::optional<std::string> model_id,
                                                std::optional<std::string> reasoning_option_id) {
  caps::ResumeSessionParams params;
  params.provider_session_id = std::move(provider_session_id);
  params.workspace_path = std::move(workspace_path);
  params.state = std::move(state);
  params.model_id = std::move(model_id);
  params.reasoning = reasoning_for(reasoning_option_id);
  auto reply = co_await client->request("resume_session", json::to_value(params));
  SUPPORT_CO_RETURN_IF_ERROR(reply);
  co_return read_result<caps::AdapterState>(*reply, "resume_session");
}

BridgeResult<void> close_session(std::shared_ptr<BridgeClient> client,
                                 std::string provider_session_id) {
  caps::CloseSessionParams params;
  params.provider_session_id = std::move(provider_session_id);
  auto reply = co_await client->request("close_session", json::to_value(params));
  SUPPORT_CO_RETURN_IF_ERROR(reply);
  // Any reply without an error counts as closed; the content of the result is not looked at.
  co_return support::Expected<void, Error>();
}

BridgeResult<caps::PermissionModesResult> permission_modes(std::shared_ptr<BridgeClient> client) {
  // The method takes no parameters, but an empty object is still sent.
  auto reply = co_await client->request("permission_modes", json::Object{});
  SUPPORT_CO_RETURN_IF_ERROR(reply);
  co_return read_result<caps::PermissionModesResult>(*reply, "permission_modes");
}

// The parameters arrive complete and are sent unchanged. The receipt is the adapter's own account,
// so a caller that needs to know what was applied has to read it and not assume its request.
BridgeResult<caps::PermissionPolicyReceipt> apply_permission_policy(
    std::shared_ptr<BridgeClient> client, caps::ApplyPermissionPolicyParams params) {
  auto reply = co_await client->request("apply_permission_policy", json::to_value(params));
  SUPPORT_CO_RETURN_IF_ERROR(reply);
  co_return read_result<caps::PermissionPolicyReceipt>(*reply, "apply_permission_policy");
}

BridgeResult<caps::AttachmentCapabilitiesResult> attachment_capabilities(
    std::shared_ptr<BridgeClient> client, DispatchSignal dispatched) {
  // The signal is moved into the client, which is the one that knows when the request goes out. It
  // cannot be used here afterwards.
  auto reply = co_await client->request_dispatched("attachment_capabilities", json::Object{},
                                                   std::move(dispatched));
  SUPPORT_CO_RETURN_IF_ERROR(reply);
  co_return read_result<caps::AttachmentCapabilitiesResult>(*reply, "attachment_capabilities");
}

// Success has two forms: a stop reason, or no value when the reply gave none. Callers have to
// handle the second without treating it as a failure; errors come back separately.
BridgeResult<std::optional<std::string>> start_turn_dispatched(std::shared_ptr<BridgeClient> client,
                                                               caps::StartTurnParams params,
                                                               DispatchSignal dispatched) {
  auto reply = co_await client->request_dispatched("start_turn", json::to_value(params),
                                                   std::move(dispatched));
  SUPPORT_CO_RETURN_IF_ERROR(reply);
  co_return stop_reason(*reply);
}

BridgeResult<std::optional<std::string>> start_turn_with_attachments_dispatched(
    std::shared_ptr<BridgeClient> client, caps::StartTurnWithAttachmentsParams params,
    DispatchSignal dispatched) {
  // A method of its own with its own parameter type, but the reply is read just as for a plain
  // turn, so callers can treat both results alike.
  auto reply = co_await client->request_dispatched("start_turn_with_attachments",
                                                   json::to_value(params), std::move(dispatched));
  SUPPORT_CO_RETURN_IF_ERROR(reply);
  co_return stop_reason(*reply);
}

// Success means only that the adapter answered without an error. The result is not read, so
// nothing here shows that the turn has ended.
BridgeResult<void> cancel_turn_dispatched(std::shared_ptr<BridgeClient> client,
                                          std::string provider_session_id, std::string turn_id,
                                          DispatchSignal dispatched) {
  caps::CancelTurnParams params;
  // Both ids are sent, so the request names one turn of one session and not whichever turn is
  // running.
  params.provider_session_id = std::move(provider_session_id);
  params.turn_id = std::move(turn_id);
  auto reply = co_await client->request_dispatched("cancel_turn", json::to_value(params),
                                                   std::move(dispatched));
  SUPPORT_CO_RETURN_IF_ERROR(reply);
  co_return support::Expected<void, Error>();
}

}  // namespace orbivel_agent::harness
