// The conversation with an adapter that yields one model catalog.
#include "adapter_protocol/wire.hpp"
#include "coordinator/model_catalogs.hpp"
#include "coordinator/native_preparation.hpp"
#include "harness/bridge_methods.hpp"

namespace orbivel_agent::coordinator::discovery {

namespace {

namespace asio = boost::asio;
namespace capability = adapter_protocol::wire::capability;
namespace json = support::json;
using agent_protocol_contracts::discovery::ModelDiscovery;

// A missing or non-text status gives "unknown", which the caller does not accept, so an adapter
// that does not state its health counts as not ready.
std::string health_status(const json::Value& result) {
  const json::Value* status = result.find("status");
  if (status != nullptr && status->is_string()) return *status->if_string();
  return "unknown";
}

}  // namespace

// Asks in a fixed order: handshake, health, optional capabilities, then models. A failed step ends
// the discovery with its error, so no half-filled catalog is returned. Arguments are taken by
// value because the coroutine keeps using them after it has been suspended.
asio::awaitable<support::Expected<AdapterModels, Error>> discover_models(
    std::string adapter_id, std::shared_ptr<harness::SharedBridge> bridge,
    WorkspaceDescriptor workspace, std::chrono::steady_clock::duration prepare_limit) {
  // A process that another user shook hands with first keeps that handshake.
  auto handshake =
      co_await bridge->initialize(std::string(adapter_protocol::wire::kClientDiscovery),
                                  std::string(adapter_protocol::wire::kClientVersion));
  SUPPORT_CO_RETURN_IF_ERROR(handshake);
  const auto& client = bridge->client();

  auto health = co_await client->request("health", json::Object{});
  SUPPORT_CO_RETURN_IF_ERROR(health);
  if (const auto status = health_status(*health); status != "ok" && status != "ready") {
    co_return support::unexpected("Provider is not ready: " + status);
  }

  // Revision 0 is a placeholder; refresh_model_catalog sets the real one before the catalog is
  // published.
  auto catalog = AdapterModels::pending(std::move(adapter_id), workspace.id, 0);
  // Holds until a model is actually found, so the early returns below describe an adapter that
  // works but names no models.
  catalog.model_discovery = ModelDiscovery::provider_default;
  const auto& advertised = **handshake;
  if (advertised.capabilities.empty()) co_return catalog;

  if (advertised.has_capability(capability::kAttachments)) {
    auto attachments = co_await harness::attachment_capabilities(client);
    SUPPORT_CO_RETURN_IF_ERROR(attachments);
    if (auto valid = attachments->capabilities.validate(); !valid) {
      co_return support::unexpected(std::string(valid.error()));
    }
    catalog.attachment_capabilities = std::move(attachments->capabilities);
  }
  if (advertised.has_capability(capability::kPermissionPolicy)) {
    auto modes = co_await harness::permission_modes(client);
    SUPPORT_CO_RETURN_IF_ERROR(modes);
    catalog.permission_modes = std::move(modes->modes);
  }
  if (!advertised.has_capability(capability::kModelsList)) co_return catalog;

  auto listed = co_await harness::list_models(client, std::nullopt);
  SUPPORT_CO_RETURN_IF_ERROR(listed);
  // An empty list is not yet the answer: the adapter may name its models only once a session
  // exists, so the code goes on to open one.
  if (!listed->models.empty()) {
    catalog.model_discovery = ModelDiscovery::available;
    catalog.models = std::move(listed->models);
    catalog.default_model_id = std::move(listed->current_model_id);
    co_return catalog;
  }

  // The adapter names its models only for a session: open one in the workspace and close it.
  auto prepared = co_await prepare_native(bridge, workspace.path, prepare_limit);
  SUPPORT_CO_RETURN_IF_ERROR(prepared);
  auto closed = co_await harness::close_session(client, prepared->provider_session_id);
  SUPPORT_CO_RETURN_IF_ERROR(closed);
  // If the session names no models either, the catalog stays at provider_default, though a current
  // model id is still passed on.
  if (!prepared->models.empty()) catalog.model_discovery = ModelDiscovery::available;
  catalog.models = std::move(prepared->models);
  catalog.default_model_id = std::move(prepared->current_model_id);
  co_return catalog;
}

}  // namespace orbivel_agent::coordinator::discovery
