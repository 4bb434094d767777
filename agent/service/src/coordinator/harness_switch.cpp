// The coding agent of a session: the first turn's choice, the move of a still-empty session to
// another adapter, and the harness queries.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "adapter_protocol/wire.hpp"
#include "agent_protocol_core/protocol/error.hpp"
#include "coordinator/agent_coordinator.hpp"
#include "coordinator/bridging.hpp"
#include "coordinator/error_reply.hpp"
#include "harness/bridge_methods.hpp"
#include "harness/runtime/turn_start_selection.hpp"
#include "replies.hpp"
#include "store/harness_sessions.hpp"
#include "store/session_rows.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/timeout.hpp"
#include "support/json/parse.hpp"
#include "support/json/record.hpp"
#include "support/json/write.hpp"

namespace orbivel_agent::coordinator {

namespace {

namespace asio = boost::asio;
namespace caps = adapter_protocol::capabilities;
namespace rpc = agent_protocol_contracts::rpc;
namespace json = support::json;
using agent_protocol_core::protocol::error::rejected;
using Clock = std::chrono::steady_clock;
using Prepared = support::Expected<caps::CreateSessionResult, Error>;

constexpr std::string_view kTimedOut = "Coding agent preparation timed out.";
constexpr std::string_view kStopped = "Coding agent preparation stopped.";
constexpr std::string_view kStillLoading = "The session coding agent is still loading.";
constexpr std::string_view kModelUnavailable =
    "The selected model is unavailable for this coding agent. Choose its default model.";

// The name under which a selection holds a bridge in the pool. For session "s1" it is
// "selection-s1", which stays distinct from the plain "s1" that the running session uses there, so
// either hold can be released without the other.
std::string selection_owner(std::string_view session_id) {
  return "selection-" + std::string(session_id);
}

// The switch's own refusals reach the device as they stand; any other store failure with the
// store's prefix.
std::string switch_failure_text(const store::StoreError& error) {
  if (error.message == store::kSwitchRefused || error.message == store::kHarnessChanged) {
    return error.message;
  }
  return display(error);
}

// Runs one adapter operation of a selection or switch from a blocking thread, for at most
// `limit`; when the time is up the operation is dropped, cancelling what it waits for.
template <typename Op>
auto wait_bridge(const AdapterExecutors& executors, Clock::duration limit, Op op) ->
    typename detail::AwaitableValue<std::invoke_result_t<Op&>>::type {
  using Result = typename detail::AwaitableValue<std::invoke_result_t<Op&>>::type;
  // The coroutine refers to op and limit on this stack frame, so the call has to block until the
  // coroutine has ended.
  return auth_wait(executors, [&]() -> asio::awaitable<Result> {
    auto done = co_await support::async::with_timeout(op(), limit);
    if (!done) co_return support::unexpected(std::string(kTimedOut));
    co_return std::move(*done);
  });
}

asio::awaitable<void> close_quietly(std::shared_ptr<harness::SharedBridge> bridge,
                                    std::string provider_session_id) {
  (void)co_await harness::close_session(bridge->client(), std::move(provider_session_id));
}

// Creates the provider session and hands it over; one that nobody waits for any more is
// closed again, so an abandoned preparation leaves nothing open on the adapter.
asio::awaitable<void> create_and_deliver(std::shared_ptr<harness::SharedBridge> bridge,
                                         std::string workspace,
                                         support::async::OneshotSender<Prepared> sender) {
  auto created = co_await harness::create_session(bridge->client(), std::move(workspace),
                                                  std::nullopt, std::nullopt);
  std::optional<std::string> provider_session_id;
  // Copied out first, because created is moved into the channel below and the id is still needed
  // if nobody takes the delivery.
  if (created) provider_session_id = created->provider_session_id;
  if (!sender.send(std::move(created)) && provider_session_id) {
    co_await close_quietly(bridge, std::move(*provider_session_id));
  }
}

// A new provider session in `workspace`. The creation runs as a task of its own, which outlives
// this wait when the wait gives up first.
asio::awaitable<Prepared> prepare_switch_session(std::shared_ptr<harness::SharedBridge> bridge,
                                                 std::string workspace, Clock::duration limit) {
  auto channel = support::async::make_oneshot<Prepared>();
  auto receiver = std::move(channel.second);
  // The creation runs on the same executor as this wait, but detached: a timeout ends only the
  // wait. The task still sees the adapter's answer and can close a session that comes too late.
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 create_and_deliver(bridge, std::move(workspace), std::move(channel.first)),
                 asio::detached);
  auto received = co_await support::async::with_timeout(receiver.receive(), limit);
  if (!received) {
    // Delivered just as the time ran out: nobody will use it.
    if (auto late = receiver.try_receive(); late && *late && **late) {
      asio::co_spawn(executor, close_quietly(bridge, (**late)->provider_session_id),
                     asio::detached);
    }
    co_return support::unexpected(std::string(kTimedOut));
  }
  // Received nothing although the time was not up: the sender went away without delivering a
  // result.
  if (!*received) co_return support::unexpected(std::string(kStopped));
  // What was delivered may itself be the adapter's error; it goes to the caller as it is.
  co_return std::move(**received);
}

// Unlike close_quietly this returns the outcome, which gives wait_bridge a result to hand back.
// The bridge and the id are taken by value so that they live in the coroutine as long as it runs.
asio::awaitable<support::Expected<void, Error>> close_prepared(
    std::shared_ptr<harness::SharedBridge> bridge, std::string provider_session_id) {
  co_return co_await harness::close_session(bridge->client(), std::move(provider_session_id));
}

// The models a selection offers: the adapter's list, or, when it lists none, those of a
// provider session made (and closed again) for the purpose.
asio::awaitable<support::Expected<caps::ListModelsResult, Error>> selection_models(
    std::shared_ptr<harness::SharedBridge> bridge, std::string workspace,
    Clock::duration prepare_limit) {
  // The handshake comes before any other request on the bridge, here as in the switch.
  auto handshake = co_await bridge->initialize(std::string(adapter_protocol::wire::kClientSession),
                                               std::string(adapter_protocol::wire::kClientVersion));
  if (!handshake) co_return support::unexpected(std::move(handshake).error());
  auto listed = co_await harness::list_models(bridge->client(), std::nullopt);
  if (!listed) co_return support::unexpected(std::move(listed).error());
  if (!listed->models.empty()) co_return std::move(*listed);
  auto prepared = co_await prepare_switch_session(bridge, std::move(workspace), prepare_limit);
  if (!prepared) co_return support::unexpected(std::move(prepared).error());
  // The session served only to learn the models, so it is closed before they are returned; if
  // closing fails, the selection fails with that error.
  auto closed = co_await harness::close_session(bridge->client(), prepared->provider_session_id);
  if (!closed) co_return support::unexpected(std::move(closed).error());
  co_return caps::ListModelsResult{std::move(prepared->models),
                                   std::move(prepared->current_model_id),
                                   std::move(prepared->current_reasoning_option_id)};
}

struct HarnessParams {
  std::string session_id;
  std::optional<std::string> harness;
};

// {"session_id": text, "harness": text?}; other keys do not matter. Anything else names no
// session.
HarnessParams read_params(std::string_view payload) {
  // The session id is filled in last, so every early return leaves it empty. A payload with a good
  // session_id but a number as harness therefore names no session, rather than passing as a
  // request without a harness.
  HarnessParams params;
  auto value = json::parse(payload);
  if (!value) return params;
  const auto* object = value->if_object();
  if (object == nullptr) return params;
  auto session = object->find("session_id");
  if (session == object->end() || session->second.if_string() == nullptr) return params;
  auto harness = object->find("harness");
  if (harness != object->end()) {
    const auto* text = harness->second.if_string();
    if (text == nullptr) return params;
    params.harness = *text;
  }
  params.session_id = *session->second.if_string();
  return params;
}

}  // namespace

// Decides before a turn starts whether its harness choice calls for a switch. Success without one
// is returned for a repeated command, for a turn that names no harness, and for one that names the
// harness the session already has. Otherwise the first input and the workspace are checked and
// switch_empty_harness does the work.
support::Expected<void, Error> AgentCoordinator::prepare_turn_harness(
    std::string_view session_id, std::string_view device_id,
    const agent_protocol_contracts::rpc::Command& command) {
  auto request = harness::runtime::read_turn_start_selection(command.payload);
  if (!request) return support::unexpected("Invalid turn.start: " + request.error().message);
  // Has to come before the harness comparison. Say a command expects "a" and selects "b": after
  // its first run the session is on "b", and a repeat would be refused as changed if it were
  // compared first.
  auto outcome = store_.command_outcome(session_id, device_id, command.command_id);
  if (!outcome) return support::unexpected(display(outcome.error()));
  if (*outcome) return {};  // a repeat: what it selected holds
  auto meta = store::get_session_meta(store_, session_id);
  if (!meta) return support::unexpected(display(meta.error()));
  if (!*meta) return support::unexpected(std::string("unknown session"));
  if (request->expected_harness && *request->expected_harness != (*meta)->harness) {
    return support::unexpected(std::string(store::kHarnessChanged));
  }
  if (!request->harness || *request->harness == (*meta)->harness) return {};
  if (!request->has_input) {
    return support::unexpected(std::string("Invalid first turn for harness selection."));
  }
  // A switch changes the adapter but not the folder. A workspace the coordinator cannot find is
  // refused like one with a different path.
  if (request->workspace) {
    auto found = workspace((*meta)->workspace_id);
    if (!found || found->path != *request->workspace) {
      return support::unexpected(
          std::string("Harness selection must preserve the session workspace."));
    }
  }
  return switch_empty_harness(session_id, *request->harness, request->model_id);
}

// Finds the adapter's bridge for a selection or switch in the session's workspace. On success the
// pool holds the bridge under the selection owner, and the caller must end that with
// release_operation on every way out. The checks on session, workspace and sign-in come first, so
// their failures leave nothing to release.
support::Expected<ProviderBridge, Error> AgentCoordinator::target_bridge(
    std::string_view session_id, std::string_view adapter_id) {
  auto meta = store::get_session_meta(store_, session_id);
  if (!meta) return support::unexpected(display(meta.error()));
  if (!*meta) return support::unexpected(std::string("unknown session"));
  auto found = workspace((*meta)->workspace_id);
  if (!found) return support::unexpected(std::string("unknown workspace"));
  auto ready = authentication_ready(adapter_id);
  SUPPORT_RETURN_IF_ERROR(ready);
  auto provider =
      provider_bridge(adapter_id, harness::RuntimeOwner::operation(selection_owner(session_id)));
  SUPPORT_RETURN_IF_ERROR(provider);
  // Both callers read the folder back from here, so the provider session is created in the
  // session's own workspace.
  provider->config.default_workspace = found->path;
  return provider;
}

// Moves a session without turns to another adapter. The new provider session is prepared while the
// old runtime is still in place, so a failure up to then leaves the session as it was. Then the
// old runtime leaves the table and retires, the stored row is replaced, and the new runtime starts
// and takes its place. The old provider session is closed last.
support::Expected<void, Error> AgentCoordinator::switch_empty_harness(
    std::string_view session_id, std::string_view adapter_id,
    const std::optional<std::string>& model_id) {
  // Held to the end: package and sign-in changes wait for the switch, and the restart after a
  // failed store below must not take the gate again (a writer queued meanwhile would wait for
  // this thread, which would wait for the writer).
  auto gate = adapter_gate_.read();
  const std::string id(session_id);

  auto may_switch = store::can_switch_harness(store_, session_id);
  if (!may_switch) return support::unexpected(display(may_switch.error()));
  if (!*may_switch) return support::unexpected(std::string(store::kSwitchRefused));
  // Without a live runtime the store's answer is enough. With one, work under way refuses the
  // switch, while unfinished loading gets a text of its own, since that passes.
  if (auto live = runtime_for(session_id)) {
    if (live->has_active_work()) return support::unexpected(std::string(store::kSwitchRefused));
    if (!live->bootstrap_settled()) return support::unexpected(std::string(kStillLoading));
  }
  auto meta = store::get_session_meta(store_, session_id);
  if (!meta) return support::unexpected(display(meta.error()));
  if (!*meta) return support::unexpected(std::string("unknown session"));
  const std::string old_harness = (*meta)->harness;

  auto target = target_bridge(session_id, adapter_id);
  SUPPORT_RETURN_IF_ERROR(target);
  const std::string owner = selection_owner(session_id);
  // From here on each return has to run this once, or the selection keeps its hold on the target
  // bridge.
  auto release_selection = [&] { pool_.release_operation(target->key, owner); };
  const std::string workspace_path = target->config.default_workspace;

  auto bridge = target->bridge;
  const auto prepare_limit = settings_.prepare_limit;
  auto prepared =
      wait_bridge(adapter_work(), settings_.bridge_wait_limit, [&]() -> asio::awaitable<Prepared> {
        auto handshake =
            co_await bridge->initialize(std::string(adapter_protocol::wire::kClientSession),
                                        std::string(adapter_protocol::wire::kClientVersion));
        if (!handshake) co_return support::unexpected(std::move(handshake).error());
        // Two limits apply: prepare_limit to the creation alone, bridge_wait_limit to handshake
        // and creation together. If the outer one runs out first, this wait is dropped with its
        // receiver, and the detached task closes the session it made.
        co_return co_await prepare_switch_session(bridge, workspace_path, prepare_limit);
      });
  if (!prepared) {
    release_selection();
    return support::unexpected(std::move(prepared).error());
  }
  // The outcome is ignored on purpose: this only tidies up, and the caller should see the failure
  // that led here.
  auto close_new = [&] {
    (void)wait_bridge(adapter_work(), settings_.bridge_wait_limit,
                      [&] { return close_prepared(bridge, prepared->provider_session_id); });
  };
  // No model_id means no check. With one, an empty list from the adapter refuses it too, since
  // none_of is true for an empty range.
  if (model_id && std::none_of(prepared->models.begin(), prepared->models.end(),
                               [&](const auto& model) { return model.id == *model_id; })) {
    close_new();
    release_selection();
    return support::unexpected(std::string(kModelUnavailable));
  }

  store::HarnessSessionRow row;
  row.session_id = id;
  row.adapter_id = std::string(adapter_id);
  row.workspace = workspace_path;
  row.provider_session_id = prepared->provider_session_id;
  row.adapter_state = prepared->state;
  // The model_id of the request was only checked above; the row records what the adapter reports
  // as current.
  row.model_id = prepared->current_model_id;
  row.reasoning_option_id = prepared->current_reasoning_option_id;

  // Read while the old row is still stored, because replacing it below puts the new provider
  // session in its place. It is needed at the end to close the old one.
  const auto old_provider_session = session_provider_id(session_id);
  std::optional<SessionEntry> old;
  {
    // The lock covers only the removal. Retiring happens after it is released, so a slow runtime
    // does not hold up other sessions that need the table.
    support::MutexLock table(sessions_mutex_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      old = std::move(it->second);
      sessions_.erase(it);
    }
  }
  if (old) old->runtime->retire();
  // Kept back until the very end on the successful path: the old provider session can be closed
  // only while its bridge is still pooled.
  auto release_old = [&] {
    if (old) pool_.release(old->key, id);
  };

  if (auto replaced = store::replace_empty_harness(store_, row, old_harness); !replaced) {
    close_new();
    release_selection();
    release_old();
    // Back to the stored state, which did not change. This thread holds adapter_gate already.
    (void)ensure_runtime_gated(session_id);
    return support::unexpected(switch_failure_text(replaced.error()));
  }
  // Taken before the new runtime starts, so whatever that runtime stores comes after this cursor,
  // which the relay is given below.
  auto cursor = store_.latest_cursor(session_id);
  if (!cursor) {
    release_selection();
    release_old();
    return support::unexpected(display(cursor.error()));
  }
  auto runtime = start_harness_runtime(session_id, target->config, bridge, *prepared);
  if (!runtime) {
    release_selection();
    release_old();
    return support::unexpected(display(runtime.error()));
  }

  // Subscribed before the runtime is put in the table, where others can reach it, so the relay's
  // receiver is already there when they begin to use it.
  auto receiver = (*runtime)->subscribe();
  // The session's hold is added before the selection's is dropped. The other way round, the bridge
  // would for a moment have neither of them.
  pool_.add_session(target->key, id);
  release_selection();
  if (!insert_started_runtime(id, SessionEntry{*runtime, target->key, bridge})) {
    // The agent is shutting down: the stored switch stands, the session's next start uses it.
    (*runtime)->retire();
    pool_.release(target->key, id);
    release_old();
    return support::unexpected(
        Error(std::string(kRuntimeUnavailable), std::string(kRuntimeUnavailable)));
  }
  // The summary changes only once the new runtime is in the table, so devices are not told of a
  // switch that failed on the way.
  hub_->update_summary(session_id,
                       agent_protocol_core::multi::hub::SwitchHarness{std::string(adapter_id)});
  spawn_relay(id, **runtime, std::move(receiver), *cursor);

  if (old) {
    if (old_provider_session) {
      // Only a process still pooled: closing a session is no reason to start one.
      auto open = pool_.acquire(old->key, [] {
        return support::Expected<std::shared_ptr<harness::SharedBridge>, Error>(
            support::unexpected(std::string("no open bridge")));
      });
      // A failed close is not reported, because the switch is already stored and running.
      if (open) {
        auto old_bridge = *open;
        (void)wait_bridge(adapter_work(), settings_.bridge_wait_limit,
                          [&] { return close_prepared(old_bridge, *old_provider_session); });
      }
    }
    release_old();
  }
  return {};
}

// Answers a query from the session's runtime, starting one if needed. The refusal check comes
// before ensure_runtime, so a query for an unknown session, or one whose lifecycle forbids it,
// starts nothing. The session lock is held throughout, which keeps other holders of that lock from
// changing the session in between.
Envelope AgentCoordinator::runtime_query(harness::runtime::RuntimeQuery method,
                                         const Query& query) {
  const auto params = read_params(query.payload);
  auto lock = session_lock(params.session_id);
  auto guard = lock_session(lock);
  if (auto refusal = session_query_refusal(query, params.session_id)) return std::move(*refusal);
  auto runtime = ensure_runtime(params.session_id);
  if (!runtime) {
    return query_reply(query, reply_status(runtime.error()), {}, reply_error(runtime.error()));
  }
  return envelope_of((*runtime)->handle_query(method, query));
}

Envelope AgentCoordinator::harness_selection_query(const Query& query) {
  const auto params = read_params(query.payload);
  auto lock = session_lock(params.session_id);
  auto guard = lock_session(lock);
  if (auto refusal = session_query_refusal(query, params.session_id)) return std::move(*refusal);
  auto outcome = harness_selection(params.session_id, params.harness);
  // Every failure gets the same code here and only the message differs, unlike runtime_query,
  // which keeps the error's own code.
  if (!outcome) {
    return query_reply(query, rpc::ReplyStatus::Rejected, {},
                       rejected("harness.selection_failed", outcome.error().message));
  }
  return query_reply(query, rpc::ReplyStatus::Ok, std::move(*outcome));
}

// Returns the finished reply when the query must not go on, and nothing when it may. Both query
// handlers call it with the session already locked.
std::optional<Envelope> AgentCoordinator::session_query_refusal(const Query& query,
                                                                std::string_view session_id) {
  if (!hub_->has_session(session_id)) {
    return query_reply(query, rpc::ReplyStatus::Rejected, {},
                       rejected("session.unknown", "unknown session"));
  }
  if (auto refusal = hub_->lifecycle_error(session_id)) {
    return query_reply(query, rpc::ReplyStatus::Rejected, {}, std::move(*refusal));
  }
  return std::nullopt;
}

// Answers two questions. Without an adapter id it reports whether the session could switch now;
// with one it lists the models that adapter offers, under the same conditions as a switch. The
// gate is taken here, so a caller must not hold it already: a second take could queue behind a
// writer that waits for the first.
support::Expected<std::string, Error> AgentCoordinator::harness_selection(
    std::string_view session_id, const std::optional<std::string>& adapter_id) {
  auto gate = adapter_gate_.read();
  auto may_switch = store::can_switch_harness(store_, session_id);
  if (!may_switch) return support::unexpected(display(may_switch.error()));
  auto live = runtime_for(session_id);
  const bool idle = !live || !live->has_active_work();
  const bool eligible = *may_switch && idle;
  const bool ready = !live || live->bootstrap_settled();
  if (!adapter_id) {
    auto cursor = store_.latest_cursor(session_id);
    if (!cursor) return support::unexpected(display(cursor.error()));
    json::Object status;
    // Both flags are sent so that waiting can be told from refusal: an empty session still loading
    // gives eligible false and ready false, while one with work under way that has finished
    // loading gives eligible false and ready true.
    status.insert_or_assign("eligible", eligible && ready);
    status.insert_or_assign("latestCursor", *cursor);
    status.insert_or_assign("ready", ready);
    return json::to_text(json::Value(std::move(status)));
  }
  if (!(eligible && ready)) return support::unexpected(std::string(store::kSwitchRefused));
  auto target = target_bridge(session_id, *adapter_id);
  SUPPORT_RETURN_IF_ERROR(target);
  auto bridge = target->bridge;
  const std::string workspace_path = target->config.default_workspace;
  const auto prepare_limit = settings_.prepare_limit;
  auto models = wait_bridge(adapter_work(), settings_.bridge_wait_limit, [&] {
    return selection_models(bridge, workspace_path, prepare_limit);
  });
  // Released before the result is looked at, so success and failure both let go of the bridge.
  pool_.release_operation(target->key, selection_owner(session_id));
  if (!models) return support::unexpected(std::move(models).error());
  return json::write_text(*models);
}

}  // namespace orbivel_agent::coordinator
