// The turn task: the session's permission policy is put in force when it is not yet, the turn
// is begun at the adapter (its start line signalled the moment it is written), the reported
// models are refreshed, and the outcome is settled once any cancel line in flight is written.
#include <fmt/format.h>

#include <limits>

#include "adapter_protocol/wire.hpp"
#include "harness/bridge_methods.hpp"
#include "harness/runtime/core.hpp"
#include "harness/runtime/reading.hpp"
#include "store/permission_policy.hpp"

namespace orbivel_agent::harness::runtime {
namespace asio = boost::asio;
namespace wire = adapter_protocol::wire;
using support::unexpected;

namespace {

using Step = support::Expected<void, Error>;

bool valid_receipt(const caps::PermissionPolicyReceipt& receipt, caps::PermissionMode mode) {
  return receipt.mode == mode && !blank(receipt.provider_id) && !blank(receipt.provider_version) &&
         !blank(receipt.execution_scope) && !blank(receipt.approval_behavior);
}

constexpr std::string_view kInvalidReceipt =
    "adapter returned an invalid permission policy receipt";

asio::awaitable<store::StoreResult<bool>> record_apply(
    std::shared_ptr<RuntimeCore> self, std::uint64_t revision,
    std::optional<caps::PermissionPolicyReceipt> receipt, std::optional<std::string> error) {
  return self->blocking([self, revision, receipt = std::move(receipt), error = std::move(error)] {
    return store::record_permission_policy_apply(
        self->store, self->session_id, static_cast<std::int64_t>(revision), receipt, error);
  });
}

}  // namespace

std::optional<DispatchSender> RuntimeCore::try_begin_provider_turn(const std::string& turn_id) {
  support::MutexLock transition_guard(transition);
  auto turn = active_turn.lock();
  if (!*turn || (*turn)->turn_id != turn_id || (*turn)->cancel_requested ||
      settled_turns.lock()->contains(turn_id)) {
    return std::nullopt;
  }
  DispatchSender sender(false);
  (*turn)->start_dispatched = sender.subscribe();
  return sender;
}

// Whether the turn may start under its permission policy: already in force, or put in force
// now (the receipt recorded before the turn starts).
static asio::awaitable<Step> apply_permission_policy_before_turn(
    std::shared_ptr<RuntimeCore> self, std::shared_ptr<BridgeClient> client,
    const ProviderSession& session, const TurnExecution& execution) {
  const caps::PermissionMode mode = execution.permission_mode;
  const std::uint64_t revision = execution.permission_revision;
  if (!self->info.lock()->has_capability(wire::capability::kPermissionPolicy)) {
    co_return unexpected(std::string(wire::kNoPermissionPolicyReason));
  }
  auto policy = co_await self->blocking(
      [&] { return store::permission_policy(self->store, self->session_id); });
  if (!policy) co_return unexpected(display(policy.error()));
  if (const auto& row = *policy) {
    if (row->applied_revision == revision && row->effective_mode == mode && row->receipt &&
        row->receipt->mode == mode) {
      co_return Step();
    }
    if (row->revision < revision) {
      co_return unexpected(std::string("requested permission revision is no longer current"));
    }
  }
  std::optional<caps::PermissionModeDescriptor> descriptor;
  for (const auto& d : self->info.lock()->permission_modes) {
    if (d.mode == mode) {
      descriptor = d;
      break;
    }
  }
  if (!descriptor) {
    co_return unexpected(std::string("adapter has not reported support for the requested mode"));
  }
  if (!descriptor->supported) {
    co_return unexpected(
        descriptor->reason.value_or("adapter cannot enforce the requested permission mode"));
  }

  auto record = [&](std::optional<caps::PermissionPolicyReceipt> receipt,
                    std::optional<std::string> error) {
    return record_apply(self, revision, std::move(receipt), std::move(error));
  };
  caps::ApplyPermissionPolicyParams params{session.provider_session_id, session.workspace, mode,
                                           revision};
  auto receipt = co_await apply_permission_policy(client, std::move(params));
  if (!receipt) {
    (void)co_await record(std::nullopt, receipt.error().message);
    co_return unexpected(std::move(receipt).error());
  }
  if (!valid_receipt(*receipt, mode)) {
    (void)co_await record(std::nullopt, std::string(kInvalidReceipt));
    co_return unexpected(std::string(kInvalidReceipt));
  }
  auto recorded = co_await record(*receipt, std::nullopt);
  if (!recorded) co_return unexpected(display(recorded.error()));
  if (!*recorded) {
    co_return unexpected(
        std::string("permission policy changed before its application receipt was committed"));
  }
  co_return Step();
}

// "start_turn", or "start_turn_with_attachments" when the turn has files; `dispatched` turns
// true once the line is written and is dropped (closing it) when nothing is sent.
static asio::awaitable<TurnOutcome> start_request(std::shared_ptr<BridgeClient> client,
                                                  const ProviderSession& session,
                                                  const std::string& turn_id,
                                                  TurnExecution execution,
                                                  DispatchSender dispatched) {
  if (execution.attachments.empty()) {
    caps::StartTurnParams params{session.provider_session_id, turn_id, std::move(execution.input),
                                 std::move(execution.model_id), std::move(execution.reasoning)};
    co_return co_await start_turn_dispatched(std::move(client), std::move(params),
                                             std::move(dispatched));
  }
  for (const auto& attachment : execution.attachments) {
    if (!attachment.local_path.starts_with('/')) {
      co_return unexpected(std::string("attachment paths must be absolute Agent-owned paths"));
    }
  }
  caps::StartTurnWithAttachmentsParams params{
      session.provider_session_id,   turn_id,
      std::move(execution.input),    std::move(execution.attachments),
      std::move(execution.model_id), std::move(execution.reasoning)};
  co_return co_await start_turn_with_attachments_dispatched(std::move(client), std::move(params),
                                                            std::move(dispatched));
}

asio::awaitable<void> RuntimeCore::run_turn(std::shared_ptr<BridgeClient> client,
                                            ProviderSession session, std::string turn_id,
                                            TurnExecution execution) {
  auto self = shared_from_this();
  if (!turn_is_unsettled(turn_id)) {
    finish_settled_turn(turn_id);
    co_return;
  }
  TurnOutcome outcome;
  bool not_started = false;
  auto permitted = co_await apply_permission_policy_before_turn(self, client, session, execution);
  if (!permitted) {
    outcome =
        unexpected(fmt::format("harness.permission_mode_failed: {}", permitted.error().message));
  } else if (auto dispatched = try_begin_provider_turn(turn_id)) {
    outcome = co_await start_request(client, session, turn_id, std::move(execution),
                                     std::move(*dispatched));
  } else {
    outcome = unexpected(std::string("turn was cancelled or settled before provider start"));
    not_started = true;
  }

  if (!not_started) {
    // What the adapter said before its reply (the turn's items) is stored before the turn ends.
    const std::uint64_t said = client->notifications_sent();
    auto progress = pump_progress.subscribe();
    pump_wanted.store(said);
    (void)co_await progress.wait_for(
        [this, said](std::uint64_t) { return pump_seen.load() >= said; });
    pump_wanted.store(std::numeric_limits<std::uint64_t>::max());
    if (auto listed = co_await list_models(client, session.provider_session_id)) {
      co_await blocking(
          [&] { (void)self->apply_reported_session_state(session, std::move(*listed)); });
    }
  }

  // Settled once a cancel line still on its way has been written (or given up).
  for (;;) {
    auto pending_cancel =
        co_await blocking([&] { return self->settle_turn_result(turn_id, outcome, not_started); });
    if (!pending_cancel) co_return;
    if (pending_cancel->get() || pending_cancel->closed()) continue;
    (void)co_await pending_cancel->changed();
  }
}

}  // namespace orbivel_agent::harness::runtime
