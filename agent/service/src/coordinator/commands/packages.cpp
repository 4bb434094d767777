// The agent commands that change or reload an adapter's package, refresh the adapter catalog,
// unload an adapter's sessions, and open or hide workspaces.
#include "agent_protocol_contracts/adapter_auth.hpp"
#include "commands/acks.hpp"
#include "coordinator/agent_coordinator.hpp"
#include "coordinator/bridging.hpp"
#include "support/json/record.hpp"

namespace orbivel_agent::coordinator {

namespace {

namespace asio = boost::asio;
namespace json = support::json;
namespace rpc = agent_protocol_contracts::rpc;
using agent_protocol_contracts::authentication::read_adapter_auth_id;

constexpr std::string_view kOperationFailed = "adapter.operation_failed";
constexpr std::string_view kLoadedSessions =
    "This adapter has loaded sessions. Use Unload sessions before changing its package.";
constexpr std::string_view kNoManager = "managed adapter catalog unavailable";
constexpr std::string_view kPackageFailed = "adapter package operation failed";

struct WorkspaceOpenParams {
  std::string path;
};
struct VisibilityParams {
  std::string workspace_id;
  bool hidden = false;
};

// Lives in the unnamed namespace beside its struct, where json::read_text finds it through the
// argument type.
const json::RecordSpec<WorkspaceOpenParams>& json_record(const WorkspaceOpenParams*) {
  static const json::RecordSpec<WorkspaceOpenParams> spec{
      "WorkspaceOpenParams", {json::required<&WorkspaceOpenParams::path>("path")}};
  return spec;
}

// Both fields are required, so a request states the visibility it wants; leaving out `hidden`
// fails the read and is not taken as false.
const json::RecordSpec<VisibilityParams>& json_record(const VisibilityParams*) {
  static const json::RecordSpec<VisibilityParams> spec{
      "Params",
      {json::required<&VisibilityParams::workspace_id>("workspace_id"),
       json::required<&VisibilityParams::hidden>("hidden")}};
  return spec;
}

// Takes the shared_ptr by value so that the coroutine frame owns a reference while shutdown is
// suspended. It reports success once shutdown returns, so an error the caller sees comes from the
// wait around it.
asio::awaitable<support::Expected<void, Error>> stop_endpoint(
    std::shared_ptr<authentication::Endpoint> endpoint) {
  co_await endpoint->shutdown();
  co_return support::Expected<void, Error>{};
}

// The same pattern for a bridge: the by-value pointer keeps the bridge, and with it the client
// being shut down, alive across the suspension.
asio::awaitable<support::Expected<void, Error>> stop_bridge(
    std::shared_ptr<harness::SharedBridge> bridge) {
  co_await bridge->client()->shutdown();
  co_return support::Expected<void, Error>{};
}

}  // namespace

// Starts installing or removing an adapter's package. The order is authentication, payload, write
// gate, stopping whatever uses the old package, dropping the model catalogs, then the change
// itself. Accepted means that the work was started, not that it has finished.
Envelope AgentCoordinator::package_command(std::string_view device_id,
                                           const rpc::AgentCommand& command, bool remove) {
  const auto& request_id = command.request_id;
  if (!hub_->is_authenticated(device_id)) {
    return refused_ack(request_id, ReplyStatus::Rejected, "adapter.unauthorized",
                       "authenticate before managing adapters");
  }
  auto params = read_adapter_auth_id(command.payload);
  if (!params) {
    return refused_ack(request_id, ReplyStatus::Invalid, "adapter.invalid",
                       "invalid adapter operation");
  }
  const auto& adapter_id = params->id;
  // Held until the method returns, so no other holder of this gate runs between the check for
  // loaded sessions and the start of the package change.
  auto gate = adapter_gate_.write();
  if (auto prepared = prepare_package_change(adapter_id); !prepared) {
    return refused_ack(request_id, ReplyStatus::Rejected, kOperationFailed,
                       prepared.error().message);
  }
  // Comes after prepare_package_change, so a change refused for loaded sessions or a running
  // sign-in leaves the model catalogs as they were.
  if (auto invalidated = invalidate_model_catalogs(adapter_id); !invalidated) {
    return refused_ack(request_id, ReplyStatus::Rejected, kOperationFailed,
                       invalidated.error().message);
  }
  // The pointer is copied under the reader lock and used after it is released: the copy keeps the
  // manager alive, and managed_mutex_ is not held while the operation starts.
  std::shared_ptr<ManagedAdapters> managed;
  {
    support::ReaderLock lock(managed_mutex_);
    managed = managed_adapters_;
  }
  if (!managed) return refused_ack(request_id, ReplyStatus::Rejected, kOperationFailed, kNoManager);
  // The package changes in the background; clients follow it through the catalog.
  const auto started =
      remove ? managed->remove(adapter_id) : managed->start_install(adapter_id, request_id);
  // A failed start is answered with the fixed text kPackageFailed, so the client learns no
  // particular cause.
  if (!started) {
    return refused_ack(request_id, ReplyStatus::Rejected, kOperationFailed, kPackageFailed);
  }
  return agent_ack(request_id, ReplyStatus::Accepted);
}

// Clears the adapter's processes out of the way in two phases. The refusals for loaded sessions
// and for a running sign-in come first and change nothing; after them the sign-in endpoint and
// then the bridges are shut down. An error in the second phase returns at once, and what was
// already stopped stays stopped. package_command calls this with the adapter gate held.
support::Expected<void, Error> AgentCoordinator::prepare_package_change(
    std::string_view adapter_id) {
  const std::string id(adapter_id);
  // `lock` is declared before `guard` so that it is destroyed after it; the guard must not outlive
  // the lock it holds.
  auto lock = provider_lock(adapter_id);
  auto guard = lock_session(lock);
  // Every key of the adapter is checked before any is touched, so one key with a hosted session
  // refuses the change while the idle ones keep their bridges.
  for (const auto& key : pool_.provider_keys(id)) {
    if (pool_.hosted(key) > 0) return support::unexpected(std::string(kLoadedSessions));
  }
  if (auto endpoint = authentication_endpoint(adapter_id)) {
    // Checked before shutdown, because stopping the endpoint would cut off the sign-in that is
    // using it.
    if (endpoint->busy()) return support::unexpected(std::string(kSignInRunning));
    auto stopped = auth_wait(adapter_work(), [&] { return stop_endpoint(endpoint); });
    SUPPORT_RETURN_IF_ERROR(stopped);
    // Taken only after the wait has ended, so the table is not locked during a shutdown that may
    // take time. The entry is erased only once the endpoint has stopped; a failed wait leaves it
    // in place.
    support::MutexLock table(endpoints_mutex_);
    endpoints_.erase(id);
  }
  for (const auto& key : pool_.provider_keys(id)) {
    // Takes the bridge out of the pool before stopping it, so the pool no longer hands out one
    // that is shutting down. A key without a bridge is skipped.
    auto bridge = pool_.take(key);
    if (!bridge) continue;
    auto stopped = auth_wait(adapter_work(), [&] { return stop_bridge(bridge); });
    SUPPORT_RETURN_IF_ERROR(stopped);
  }
  return {};
}

// Runs the refresh before answering, so unlike package_command its Accepted reply comes after
// refresh_catalog has returned without an error.
Envelope AgentCoordinator::catalog_refresh_command(std::string_view device_id,
                                                   const rpc::AgentCommand& command) {
  const auto& request_id = command.request_id;
  if (!hub_->is_authenticated(device_id)) {
    return refused_ack(request_id, ReplyStatus::Rejected, "adapter.unauthorized",
                       "authenticate before refreshing adapters");
  }
  support::Expected<void, Error> refreshed;
  {
    // Held through the whole refresh, since managed_adapters_ is used directly and not through a
    // copied pointer; whoever needs the writer side waits until it ends.
    support::ReaderLock lock(managed_mutex_);
    refreshed = managed_adapters_ ? managed_adapters_->refresh_catalog(true)
                                  : support::unexpected(std::string(kNoManager));
  }
  if (!refreshed) {
    return refused_ack(request_id, ReplyStatus::Rejected, "adapter.catalog_refresh_failed",
                       refreshed.error().message);
  }
  return agent_ack(request_id, ReplyStatus::Accepted);
}

Envelope AgentCoordinator::unload_sessions_command(std::string_view device_id,
                                                   const rpc::AgentCommand& command) {
  const auto& request_id = command.request_id;
  if (!hub_->is_authenticated(device_id)) {
    return refused_ack(request_id, ReplyStatus::Rejected, "adapter.unauthorized",
                       "authenticate before unloading sessions");
  }
  auto params = read_adapter_auth_id(command.payload);
  if (!params) {
    return refused_ack(request_id, ReplyStatus::Invalid, "adapter.invalid",
                       "an adapter ID is required");
  }
  // Taken before the adapter is looked up, so the lookup and the unloading both happen under the
  // same hold of the gate.
  auto gate = adapter_gate_.write();
  // An empty id gets the same answer as an unknown one and never reaches unload_provider_sessions.
  if (params->id.empty() || !has_adapter(params->id)) {
    return refused_ack(request_id, ReplyStatus::Rejected, "adapter.unload_failed",
                       "Unknown adapter.");
  }
  if (auto unloaded = unload_provider_sessions(params->id); !unloaded) {
    return refused_ack(request_id, ReplyStatus::Rejected, "adapter.unload_failed",
                       unloaded.error().message);
  }
  return agent_ack(request_id, ReplyStatus::Accepted);
}

// Works in two steps, opening the path and then clearing the hidden state under the id that
// opening returned. Both failures answer with workspace.invalid, so only the message tells them
// apart.
Envelope AgentCoordinator::workspace_open_command(std::string_view device_id,
                                                  const rpc::AgentCommand& command) {
  const auto& request_id = command.request_id;
  auto params = json::read_text<WorkspaceOpenParams>(command.payload);
  if (!params) {
    return refused_ack(request_id, ReplyStatus::Invalid, "workspace.invalid",
                       "workspace.open payload");
  }
  auto opened = open_workspace(params->path);
  if (!opened) {
    return refused_ack(request_id, ReplyStatus::Rejected, "workspace.invalid",
                       opened.error().message);
  }
  // An opened workspace is always shown again; clients learn of it through the notification.
  if (auto shown = set_workspace_visibility(opened->id, false, device_id, request_id); !shown) {
    return refused_ack(request_id, ReplyStatus::Rejected, "workspace.invalid",
                       shown.error().message);
  }
  return agent_ack(request_id, ReplyStatus::Accepted);
}

// The payload is read before authentication is checked, so a malformed request is answered as
// Invalid whoever sent it.
Envelope AgentCoordinator::workspace_visibility_command(std::string_view device_id,
                                                        const rpc::AgentCommand& command) {
  const auto& request_id = command.request_id;
  auto params = json::read_text<VisibilityParams>(command.payload);
  if (!params) {
    return refused_ack(request_id, ReplyStatus::Invalid, "workspace.invalid",
                       "workspace.visibility payload");
  }
  if (!hub_->is_authenticated(device_id)) {
    return refused_ack(request_id, ReplyStatus::Rejected, "workspace.unauthorized",
                       "authenticate before changing workspace visibility");
  }
  if (auto applied =
          set_workspace_visibility(params->workspace_id, params->hidden, device_id, request_id);
      !applied) {
    return refused_ack(request_id, ReplyStatus::Rejected, "workspace.visibility_failed",
                       applied.error().message);
  }
  return agent_ack(request_id, ReplyStatus::Accepted);
}

}  // namespace orbivel_agent::coordinator
