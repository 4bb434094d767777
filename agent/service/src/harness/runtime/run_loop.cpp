// The run loop: the runtime's start-up against its adapter, then one inbox request at a time.
#include <fmt/format.h>

#include "harness/bridge_methods.hpp"
#include "harness/runtime/core.hpp"

namespace orbivel_agent::harness::runtime {
namespace asio = boost::asio;

namespace {

// Waits until the turn's start line was written, then asks the adapter to stop the turn; a
// start that was never written (its signal closed) sends nothing.
asio::awaitable<void> cancel_task(std::shared_ptr<BridgeClient> client,
                                  std::string provider_session, std::string turn_id,
                                  DispatchWatch start_dispatched,
                                  std::optional<DispatchSender> cancel_dispatched) {
  auto started = co_await start_dispatched.wait_for([](bool written) { return written; });
  if (!started) co_return;
  (void)co_await cancel_turn_dispatched(std::move(client), std::move(provider_session),
                                        std::move(turn_id), std::move(cancel_dispatched));
}

}  // namespace

void RuntimeCore::publish_bootstrap_failure(std::string_view reason) {
  if (retired()) return;
  auto stored = store.append(session_id, kItemEventKind, item_payload(bootstrap_notice(reason)),
                             std::nullopt);
  if (stored) publish_event(std::move(*stored));
}

std::optional<ProviderSession> RuntimeCore::take_prepared(
    std::optional<caps::CreateSessionResult> prepared) {
  if (!prepared) return std::nullopt;
  {
    auto m = models.lock();
    m->models = std::move(prepared->models);
    m->current_model_id = prepared->current_model_id;
    m->current_reasoning_option_id = prepared->current_reasoning_option_id;
  }
  return ProviderSession{std::move(prepared->provider_session_id), std::move(prepared->state),
                         config.default_workspace, std::move(prepared->current_model_id),
                         std::move(prepared->current_reasoning_option_id)};
}

bool RuntimeCore::send_request(RuntimeRequest request) {
  if (retired()) return false;
  switch (inbox.push(std::move(request))) {
    case support::async::Pushed::refused:
      return false;
    case support::async::Pushed::queued:
      return true;
    case support::async::Pushed::start:
      break;
  }
  if (spawn_task(serve_queued())) return true;
  inbox.close();  // the runtime is being retired: nothing will serve the request
  return false;
}

// Each part runs in a frame of its own, gone once it ends: an idle runtime keeps no frame of
// the loop at all. A loop that ends by an exception still holds the loop's turn, so the inbox is
// closed then: later requests are refused, as they were once a long-lived loop had gone, rather
// than left waiting for a loop that never comes.
asio::awaitable<void> RuntimeCore::start_up(std::shared_ptr<SharedBridge> bridge,
                                            std::optional<ProviderSession> cached) {
  auto self = shared_from_this();
  if (retired()) co_return;
  try {
    serving.cached = std::move(cached);
    serving.client = co_await bootstrap(std::move(bridge), serving.cached);
  } catch (...) {
    inbox.close();
    throw;
  }
  if (retired()) co_return;
  co_await serve_queued();
}

asio::awaitable<void> RuntimeCore::serve_queued() {
  auto self = shared_from_this();
  try {
    while (auto request = inbox.next()) {
      co_await serve(std::move(*request));
      if (retired()) co_return;
    }
  } catch (...) {
    inbox.close();
    throw;
  }
}

asio::awaitable<std::shared_ptr<BridgeClient>> RuntimeCore::bootstrap(
    std::shared_ptr<SharedBridge> bridge, std::optional<ProviderSession>& cached) {
  auto self = shared_from_this();
  std::shared_ptr<BridgeClient> client;
  auto adopted = co_await adopt_shared(bridge);
  if (adopted) {
    client = std::move(*adopted);
  } else {
    set_health(fmt::format("error: {}", adopted.error().message));
    co_await blocking([&] { self->publish_bootstrap_failure(adopted.error().message); });
  }
  bridge.reset();
  if (retired() || !client) co_return client;

  auto ready = co_await ensure_session(client, config.default_workspace, cached);
  if (ready) {
    set_health("ready");
    diagnostic_session_state(diagnostics::State::Ready);
  } else {
    set_health(fmt::format("session error: {}", ready.error().message));
    co_await blocking([&] { self->publish_bootstrap_failure(ready.error().message); });
    diagnostic_session_state(diagnostics::State::Failed);
  }
  co_return client;
}

asio::awaitable<void> RuntimeCore::serve(RuntimeRequest request) {
  auto self = shared_from_this();
  const std::shared_ptr<BridgeClient> client = serving.client;
  std::optional<ProviderSession>& cached = serving.cached;
  if (auto* start = std::get_if<StartTurn>(&request)) {
    const std::string turn_id = start->turn_id;
    if (!turn_is_unsettled(turn_id)) {
      finish_settled_turn(turn_id);
      co_return;
    }
    if (!client) {
      co_await blocking([&] { self->fail_turn(turn_id, "pooled adapter is unavailable"); });
      co_return;
    }
    if (auto latest = provider_session.copy()) cached = std::move(latest);
    auto turn_session = co_await ensure_session(client, start->workspace, cached);
    if (!turn_session) {
      co_await blocking([&] { self->fail_turn(turn_id, turn_session.error().message); });
      co_return;
    }
    if (!turn_is_unsettled(turn_id)) {
      finish_settled_turn(turn_id);
      co_return;
    }
    spawn_task(run_turn(client, *cached, turn_id, std::move(start->execution)));
    co_return;
  }
  auto& cancel = std::get<CancelTurn>(request);
  if (cancel.start_dispatched && client && cancel.provider_session_id) {
    spawn_task(cancel_task(client, std::move(*cancel.provider_session_id),
                           std::move(cancel.turn_id), std::move(*cancel.start_dispatched),
                           std::move(cancel.cancel_dispatched)));
  }
  // Otherwise the request is dropped, and with it the cancel signal: the waiting turn learns
  // that no cancel line was written.
}

}  // namespace orbivel_agent::harness::runtime
