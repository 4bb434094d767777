// One typed call per agent-to-adapter method: the method's params record written as JSON, one
// request, and its result read back into the method's result record.
//
// Errors of the request come back unchanged; a result that does not read gives
// "invalid <method> result: <reader message>". None of these limits the wait for the answer.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "adapter_protocol/attachment.hpp"
#include "adapter_protocol/model.hpp"
#include "adapter_protocol/permission.hpp"
#include "adapter_protocol/session.hpp"
#include "adapter_protocol/turn.hpp"
#include "data_directory/error.hpp"
#include "harness/bridge_client.hpp"
#include "support/async/watch.hpp"
#include "support/expected.hpp"

namespace orbivel_agent::harness {

namespace caps = adapter_protocol::capabilities;
template <typename T>
using BridgeResult = boost::asio::awaitable<support::Expected<T, Error>>;
using DispatchSignal = std::optional<support::async::WatchSender<bool>>;

// {"providerSessionId": id} with an id, else {}.
BridgeResult<caps::ListModelsResult> list_models(std::shared_ptr<BridgeClient> client,
                                                 std::optional<std::string> provider_session_id);

// "modelId" only with a model id; "reasoning" the option when one is given, else "keep".
BridgeResult<caps::CreateSessionResult> create_session(
    std::shared_ptr<BridgeClient> client, std::string workspace_path,
    std::optional<std::string> model_id, std::optional<std::string> reasoning_option_id);

// The adapter's new opaque state.
BridgeResult<caps::AdapterState> resume_session(std::shared_ptr<BridgeClient> client,
                                                std::string provider_session_id,
                                                std::string workspace_path,
                                                caps::AdapterState state,
                                                std::optional<std::string> model_id,
                                                std::optional<std::string> reasoning_option_id);

BridgeResult<void> close_session(std::shared_ptr<BridgeClient> client,
                                 std::string provider_session_id);

BridgeResult<caps::PermissionModesResult> permission_modes(std::shared_ptr<BridgeClient> client);

BridgeResult<caps::PermissionPolicyReceipt> apply_permission_policy(
    std::shared_ptr<BridgeClient> client, caps::ApplyPermissionPolicyParams params);

// "attachment_capabilities" with params {}.
BridgeResult<caps::AttachmentCapabilitiesResult> attachment_capabilities(
    std::shared_ptr<BridgeClient> client, DispatchSignal dispatched = std::nullopt);

// The result's "stopReason" when it is an object holding a string there, else nothing.
BridgeResult<std::optional<std::string>> start_turn_dispatched(
    std::shared_ptr<BridgeClient> client, caps::StartTurnParams params,
    DispatchSignal dispatched = std::nullopt);
BridgeResult<std::optional<std::string>> start_turn_with_attachments_dispatched(
    std::shared_ptr<BridgeClient> client, caps::StartTurnWithAttachmentsParams params,
    DispatchSignal dispatched = std::nullopt);

BridgeResult<void> cancel_turn_dispatched(std::shared_ptr<BridgeClient> client,
                                          std::string provider_session_id, std::string turn_id,
                                          DispatchSignal dispatched = std::nullopt);

}  // namespace orbivel_agent::harness
