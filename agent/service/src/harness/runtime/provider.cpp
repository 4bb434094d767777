// Adopting the pooled adapter process, and binding the session to an adapter-side session.
#include <fmt/format.h>

#include "harness/bridge_methods.hpp"
#include "harness/runtime/attachment_negotiation.hpp"
#include "harness/runtime/core.hpp"
#include "store/harness_sessions.hpp"
#include "store/permission_policy.hpp"

namespace orbivel_agent::harness::runtime {
namespace asio = boost::asio;
namespace wire = adapter_protocol::wire;
using support::unexpected;

namespace {

// Lists both modes as unsupported with a reason, for an adapter that does not declare the
// permission policy capability and so is not asked for its modes.
std::vector<caps::PermissionModeDescriptor> modes_without_policy() {
  std::vector<caps::PermissionModeDescriptor> modes;
  for (auto mode : {caps::PermissionMode::ask, caps::PermissionMode::full_access}) {
    caps::PermissionModeDescriptor d;
    d.mode = mode;
    d.supported = false;
    d.reason = std::string(wire::kNoPermissionPolicyReason);
    d.application_boundary = "none";
    modes.push_back(std::move(d));
  }
  return modes;
}

}  // namespace

// Fills `info` from the handshake and the discovery calls, then starts the pump. Every error
// return comes before `info` is written, so a failed adoption leaves it as it was.
asio::awaitable<support::Expected<std::shared_ptr<BridgeClient>, Error>> RuntimeCore::adopt_shared(
    std::shared_ptr<SharedBridge> bridge) {
  auto client = bridge->client();
  // Subscribed before the handshake, so nothing the adapter says after it is missed.
  auto notifications = client->subscribe();
  // One gate is shared by both sides: the reader's observer holds content frames in it, and the
  // pump's store work reports its progress to it to let them go. Two separate gates would leave
  // held frames waiting.
  auto gate = std::make_shared<ContentGate>();
  forward_content(client, gate);
  auto handshake = co_await bridge->initialize(std::string(wire::kClientSession),
                                               std::string(wire::kClientVersion));
  SUPPORT_CO_RETURN_IF_ERROR(handshake);
  // A copy, because the attachment entry may be erased below. The lambda `has` reads this same
  // vector, so it must not be used once the list is moved into `info`.
  std::vector<std::string> capabilities = (*handshake)->capabilities;
  auto has = [&](std::string_view name) {
    return std::find(capabilities.begin(), capabilities.end(), name) != capabilities.end();
  };

  caps::AttachmentCapabilities attachments =
      unsupported_attachment_capabilities(wire::kNoAttachmentsReason);
  if (has(wire::capability::kAttachments)) {
    auto declared = co_await attachment_capabilities(client);
    // A failed attachment query does not end the adoption: its error goes into the negotiation,
    // which decides what is supported. The permission query below is stricter and returns its
    // error.
    attachments = negotiate_attachment_capabilities(
        declared ? support::Expected<caps::AttachmentCapabilities, Error>(declared->capabilities)
                 : support::Expected<caps::AttachmentCapabilities, Error>(
                       unexpected(std::move(declared).error())));
  }
  // Keeps the capability list in step with the negotiated result, so an adapter that declared
  // attachments but failed the negotiation no longer lists them.
  if (!attachments.supported) std::erase(capabilities, wire::capability::kAttachments);

  std::vector<caps::PermissionModeDescriptor> modes;
  if (has(wire::capability::kPermissionPolicy)) {
    auto answer = co_await permission_modes(client);
    if (!answer) {
      co_return unexpected(
          fmt::format("permission policy discovery failed: {}", answer.error().message));
    }
    modes = std::move(answer->modes);
  } else {
    modes = modes_without_policy();
  }

  {
    // All four fields change under one lock, so a reader never sees the new adapter with the old
    // modes.
    auto i = info.lock();
    i->adapter = (*handshake)->adapter;
    i->capabilities = std::move(capabilities);
    i->attachment_capabilities = std::move(attachments);
    i->permission_modes = std::move(modes);
  }
  // Started last: messages that arrived since the subscription wait in the receiver and are
  // handled once `info` is complete.
  start_pump(client, std::move(notifications), std::move(gate));
  co_return client;
}

bool RuntimeCore::adapter_supports_reasoning() const {
  return info.lock()->has_capability(wire::capability::kReasoningOptions);
}

// The reader's observer and the pump compare each message's session with this id, so content and
// items of the session are dropped until it is set.
void RuntimeCore::bind_provider_session(const std::string& id) {
  *provider_session_id.lock() = id;
  if (diagnostics) diagnostics->bind_provider_session(session_id, id);
}

// Tries three sources in turn: the cached session, the session in the stored row, then a new one
// from the adapter. The first two count only for the same workspace: with "/a" cached and stored,
// a call for "/b" creates a new session, and its save replaces the provider data of the row.
asio::awaitable<support::Expected<void, Error>> RuntimeCore::ensure_session(
    std::shared_ptr<BridgeClient> client, std::string workspace,
    std::optional<ProviderSession>& cached) {
  if (cached && cached->workspace == workspace) {
    *provider_session.lock() = *cached;
    bind_provider_session(cached->provider_session_id);
    co_return support::Expected<void, Error>();
  }
  auto self = shared_from_this();
  auto row =
      co_await blocking([&] { return store::load_harness_session(self->store, self->session_id); });
  // A store that cannot be read is an error, not a missing row; going on would create a new
  // session over one that may still exist.
  if (!row) co_return unexpected(display(row.error()));

  if (*row && (*row)->workspace == workspace && (*row)->provider_session_id) {
    const store::HarnessSessionRow stored = **row;
    const bool reasoning = adapter_supports_reasoning();
    // Done before the adapter is asked to resume, so a failed store write ends the call with no
    // session resumed. The create path below keeps the same order.
    auto forgotten = co_await blocking(
        [&] { return store::invalidate_permission_policy_apply(self->store, self->session_id); });
    if (!forgotten) co_return unexpected(display(forgotten.error()));
    const caps::AdapterState state = stored.adapter_state.value_or(caps::AdapterState{1, ""});
    auto resumed = co_await resume_session(client, *stored.provider_session_id, workspace, state,
                                           stored.model_id,
                                           reasoning ? stored.reasoning_option_id : std::nullopt);
    // A failed resume is reported and does not fall through to creating a session, so the stored
    // provider session id is kept for a later try.
    if (!resumed) {
      co_return unexpected(fmt::format("resuming provider session {} failed: {}",
                                       *stored.provider_session_id, resumed.error().message));
    }
    // Listing the models is optional here: if it fails, the list is empty and the stored model and
    // reasoning option stay in use.
    auto listed = co_await list_models(client, *stored.provider_session_id);
    caps::ListModelsResult list = listed ? *listed : caps::ListModelsResult{};
    ProviderSession resumed_session;
    resumed_session.provider_session_id = *stored.provider_session_id;
    resumed_session.adapter_state = std::move(*resumed);
    resumed_session.workspace = workspace;
    resumed_session.model_id = list.current_model_id ? list.current_model_id : stored.model_id;
    // Unlike the model, an empty reasoning option from a successful listing replaces the stored
    // one, provided the adapter supports reasoning.
    resumed_session.reasoning_option_id =
        reasoning && listed ? list.current_reasoning_option_id : stored.reasoning_option_id;
    // Saved before `cached` is set: after a failed save the next call goes through the store again
    // instead of trusting a session that was never written.
    auto resumed_saved = co_await blocking([&] { return self->save_session(resumed_session); });
    SUPPORT_CO_RETURN_IF_ERROR(resumed_saved);
    cached = resumed_session;
    *provider_session.lock() = resumed_session;
    // The fallback model is written back, so the published list and the session name the same
    // current model.
    list.current_model_id = resumed_session.model_id;
    *models.lock() = std::move(list);
    bind_provider_session(resumed_session.provider_session_id);
    co_return support::Expected<void, Error>();
  }

  auto cleared = co_await blocking(
      [&] { return store::invalidate_permission_policy_apply(self->store, self->session_id); });
  if (!cleared) co_return unexpected(display(cleared.error()));
  auto created = co_await create_session(client, workspace, std::nullopt, std::nullopt);
  SUPPORT_CO_RETURN_IF_ERROR(created);
  {
    auto m = models.lock();
    m->models = created->models;
    m->current_model_id = created->current_model_id;
    m->current_reasoning_option_id = created->current_reasoning_option_id;
  }
  // Bound before the save, so messages for the new session already match while the store write
  // runs.
  bind_provider_session(created->provider_session_id);
  ProviderSession session;
  session.provider_session_id = created->provider_session_id;
  session.adapter_state = created->state;
  session.workspace = workspace;
  session.model_id = created->current_model_id;
  session.reasoning_option_id = created->current_reasoning_option_id;
  auto saved = co_await blocking([&] { return self->save_session(session); });
  SUPPORT_CO_RETURN_IF_ERROR(saved);
  cached = session;
  *provider_session.lock() = std::move(session);
  co_return support::Expected<void, Error>();
}

// Writes to the store on the calling thread while holding `active_turn`, which is why
// ensure_session runs it through blocking().
support::Expected<void, Error> RuntimeCore::save_session(const ProviderSession& session) {
  // The store keeps the row's active turn as it stands, so a turn that ended meanwhile stays
  // ended; holding `active_turn` orders the write with turn admission and settlement.
  auto turn = active_turn.lock();
  store::HarnessSessionRow row;
  row.session_id = session_id;
  row.adapter_id = config.harness;
  row.workspace = session.workspace;
  row.provider_session_id = session.provider_session_id;
  row.adapter_state = session.adapter_state;
  row.model_id = session.model_id;
  row.reasoning_option_id = session.reasoning_option_id;
  auto saved = store::save_harness_provider(store, row);
  if (!saved) return unexpected(display(saved.error()));
  return {};
}

// Merges the adapter's report into the session. With "m1" and "high" held and a report naming
// neither, the model stays "m1"; the reasoning option is cleared if the adapter supports
// reasoning, and stays "high" if not.
ProviderSession RuntimeCore::apply_reported_session_state(ProviderSession session,
                                                          caps::ListModelsResult reported) {
  const bool reasoning = adapter_supports_reasoning();
  // Filled in on the report itself, before it is moved into `models`, so list and session agree.
  if (!reported.current_model_id) reported.current_model_id = session.model_id;
  session.model_id = reported.current_model_id;
  session.reasoning_option_id =
      reasoning ? reported.current_reasoning_option_id : session.reasoning_option_id;
  *models.lock() = std::move(reported);
  (void)save_session(session);  // best effort: the adapter keeps the state either way
  *provider_session.lock() = session;
  return session;
}

}  // namespace orbivel_agent::harness::runtime
