// The notification pump: everything the adapter sends without a reply id becomes stored items,
// live content frames, turn settlements, model updates, interactions, or an "unknown method"
// answer, one message at a time and in the adapter's order.
#include <fmt/format.h>

#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter_protocol/model.hpp"
#include "adapter_protocol/turn.hpp"
#include "adapter_protocol/wire.hpp"
#include "harness/runtime/core.hpp"
#include "harness/runtime/streamed_text.hpp"
#include "store/harness_sessions.hpp"
#include "support/log.hpp"

namespace orbivel_agent::harness::runtime {
namespace asio = boost::asio;
namespace json = support::json;
namespace wire = adapter_protocol::wire;
using adapter_protocol::grammar::GrammarEvent;
using support::async::BroadcastError;

namespace {

// co_spawn hands over a value even beside an exception. An empty optional serves as that value, so
// T needs no default constructor.
template <typename T>
asio::awaitable<std::optional<T>> wrapped(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// Without a message, `closed` tells a closed bridge from a wait that simply ended. A message may
// itself hold a broadcast error, such as a lag.
struct Next {
  std::optional<support::Expected<Notification, BroadcastError>> message;
  bool closed = false;
};

// The next message, or the bridge's closed flag; messages already queued come first, so
// whatever the adapter said before it went away is still handled.
asio::awaitable<Next> next_message(support::async::BroadcastReceiver<Notification>& notifications,
                                   support::async::WatchReceiver<bool>& closed) {
  if (auto ready = notifications.try_receive()) co_return Next{std::move(*ready), false};
  if (closed.get()) co_return Next{std::nullopt, true};
  auto executor = co_await asio::this_coro::executor;
  auto [order, e1, message, e2, flag] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, wrapped(notifications.receive()), asio::deferred),
          asio::co_spawn(executor, wrapped(closed.wait_for([](bool c) { return c; })),
                         asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)e2;
  if (e1) std::rethrow_exception(e1);
  // The outer test asks whether the coroutine gave a result, the inner one whether that is a
  // message. A cancelled receive means that the closed flag won, and is not passed on.
  if (message && (*message || message->error().kind != BroadcastError::Kind::cancelled)) {
    co_return Next{std::move(*message), false};
  }
  // The flag is read once more, in case the bridge closed while the wait was ending some other
  // way.
  const bool is_closed = flag && *flag && **flag;
  co_return Next{std::nullopt, is_closed || closed.get()};
}

// Missing params are read as a default JSON value, so T's own reader decides whether that will do.
// A failed read gives no value, and the pump skips such messages.
template <typename T>
std::optional<T> params_of(const json::Value& message) {
  const json::Value* params = message.find("params");
  auto record = json::read<T>(params ? *params : json::Value());
  if (!record) return std::nullopt;
  return std::move(*record);
}

// Two missing ids do not match. Until the runtime knows its provider session, items, content and
// state updates are therefore passed over.
bool same(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && *a == *b;
}

}  // namespace

// A retired runtime writes nothing more; callers get an error in place of an event and so have
// nothing to publish.
StoreResult<rpc::Event> RuntimeCore::commit_append(const Item& item) {
  if (retired()) return store::fail(kRetired);
  return store.append(session_id, kItemEventKind, item_payload(item), std::nullopt);
}

// The sequencer's lock ends with this statement, before the publish. Content goes out as a live
// chunk and is not stored here.
void RuntimeCore::push_content(std::string_view item_id, std::string_view channel,
                               std::string_view text) {
  rpc::StreamChunk chunk =
      sequencer.lock()->push(item_id, kContentKind, content_payload(item_id, channel, text));
  publish(std::move(chunk));
}

namespace {
// A violation is logged and stops nothing: the pump goes on with the message. `passed` tells the
// caller whether the step was accepted.
void observe(Guarded<adapter_protocol::grammar::GrammarTracker>& grammar, std::string_view scope,
             GrammarEvent event, bool* passed = nullptr) {
  auto violation = grammar.lock()->observe(scope, event);
  if (passed) *passed = !violation;
  if (violation) support::log::write_line(adapter_protocol::grammar::diagnostic_line(*violation));
}
}  // namespace

// An item that arrives already finished counts as opened and settled in one go. If the opening is
// refused, the settling is not reported, so one bad item does not log two violations.
void RuntimeCore::validate_item(const Item& item) {
  bool opened = false;
  observe(grammar, session_id, {GrammarEvent::Kind::ItemOpened, item.id}, &opened);
  if (opened && adapter_protocol::item::is_terminal(item.status)) {
    observe(grammar, session_id, {GrammarEvent::Kind::ItemSettled, item.id});
  }
}

void RuntimeCore::validate_content(std::string_view item_id) {
  observe(grammar, session_id, {GrammarEvent::Kind::ItemDelta, std::string(item_id)});
}

void RuntimeCore::validate_turn_start(std::string_view turn_id) {
  observe(grammar, session_id, {GrammarEvent::Kind::TurnStarted, std::string(turn_id)});
}

void RuntimeCore::validate_turn_settle(std::string_view turn_id) {
  observe(grammar, session_id, {GrammarEvent::Kind::TurnSettled, std::string(turn_id)});
}

void RuntimeCore::handle_notification_lag(std::uint64_t skipped) {
  set_health("lagged");
  std::optional<std::string> turn_id;
  std::optional<DispatchWatch> start_dispatched;
  {
    // Copies what is needed and frees the lock before the turn is settled, so settling does not
    // run under it.
    auto turn = active_turn.lock();
    if (*turn) {
      turn_id = (*turn)->turn_id;
      start_dispatched = (*turn)->start_dispatched;
    }
  }
  // The cancel goes out only if this call settled the turn; a turn that was settled elsewhere
  // meanwhile needs none.
  if (turn_id && settle_turn_out_of_band(*turn_id, turn_item(*turn_id, ItemStatus::failed, "failed",
                                                             "adapter notifications lagged"))) {
    // Ask the adapter to stop the turn whose output was lost; it goes out once the turn's start
    // line was written.
    (void)inbox.send(CancelTurn{*turn_id, provider_session_id.copy(), std::move(start_dispatched),
                                std::nullopt});
  }
  publish_bootstrap_failure(fmt::format("adapter notifications lagged: {} dropped", skipped));
}

// Handles one message to its end before taking the next, blocking work included, so items are
// stored in the order they arrived. Ends when the runtime is retired, the bridge closes or the
// broadcast fails with anything but a lag.
asio::awaitable<void> RuntimeCore::pump(
    std::shared_ptr<BridgeClient> client,
    support::async::BroadcastReceiver<Notification> notifications) {
  // Keeps the core alive while the pump is suspended. Declared before `ended`, it is destroyed
  // after it, so the destructor there still has a valid core.
  auto self = shared_from_this();
  auto closed = client->closed_watch();
  StreamedText streamed(settings.streamed_text_limit, settings.streamed_items_limit);
  // However the pump ends, no turn waits for it any more.
  struct Ended {
    RuntimeCore& core;
    // Runs on a return as well as on an exception. The largest position is at or past whatever a
    // turn may be waiting for.
    ~Ended() { core.pump_reached(std::numeric_limits<std::uint64_t>::max()); }
  } ended{*this};
  for (;;) {
    // Reported at the top of the loop, when the previous message has been dealt with or skipped,
    // so a position counts as reached after its effects are in place.
    pump_reached(notifications.position());
    if (retired()) co_return;
    Next next = co_await next_message(notifications, closed);
    if (!next.message) {
      if (next.closed) set_health(std::string(kConnectionClosed));
      co_return;
    }
    if (!*next.message) {
      const BroadcastError failure = next.message->error();
      if (failure.kind == BroadcastError::Kind::lagged) {
        co_await blocking([&] { self->handle_notification_lag(failure.missed); });
        continue;
      }
      co_return;  // the bridge dropped its broadcast, or the pump was cancelled
    }
    // Checked again because the runtime may have been retired while the pump waited for this
    // message.
    if (retired()) co_return;
    const Notification message = std::move(**next.message);
    const json::Value* method_value = message->find("method");
    const std::string method =
        method_value && method_value->is_string() ? *method_value->if_string() : std::string();
    // One copy serves the whole message, so its checks agree even if the provider session changes
    // meanwhile.
    const auto snapshot = provider_session_id.copy();

    if (method == "item") {
      auto item_params = params_of<wire::ItemNotification>(*message);
      if (!item_params || !same(item_params->provider_session_id, snapshot)) continue;
      Item item = std::move(item_params->item);
      // An item without an id could never be shown in history, and would break every later
      // resume from a cursor past it: it is dropped.
      if (item.id.empty()) continue;
      // Has to come before the item is stored, because commit_append builds the payload from the
      // item as it is then.
      merge_settled_text(item, streamed.take(item.id));
      validate_item(item);
      co_await blocking([&] {
        // Published after it was stored, so subscribers are not told of an item that the store
        // refused.
        if (auto stored = self->commit_append(item)) self->publish_event(std::move(*stored));
      });
    } else if (method == "content") {
      auto content_params = params_of<caps::ContentNotification>(*message);
      if (!content_params || !same(content_params->provider_session_id, snapshot)) continue;
      // Remembered by item id as well as sent out, so that the finished item can be merged with it
      // later.
      streamed.append(content_params->item_id, content_params->text);
      validate_content(content_params->item_id);
      push_content(content_params->item_id, content_params->channel, content_params->text);
    } else if (method == "turn") {
      auto turn_params = params_of<caps::TurnNotification>(*message);
      if (!turn_params) continue;
      // Turns are matched against the started turns too, not by the provider session alone as
      // items are.
      const bool owned = owns_turn(turn_params->provider_session_id, snapshot, turn_params->turn_id,
                                   *started_turns.lock());
      if (!owned) continue;
      // Every status but "failed" becomes a completed item, with the adapter's own word passed
      // along: "cancelled" gives a completed item that still says "cancelled".
      Item settled = turn_item(
          turn_params->turn_id,
          turn_params->status == "failed" ? ItemStatus::failed : ItemStatus::completed,
          turn_params->status,
          turn_params->stop_reason ? std::optional<std::string_view>(*turn_params->stop_reason)
                                   : std::nullopt);
      co_await blocking(
          [&] { (void)self->settle_turn_out_of_band(turn_params->turn_id, settled); });
    } else if (method == "state_update") {
      auto state_params = params_of<caps::StateUpdateNotification>(*message);
      if (!state_params || !same(state_params->provider_session_id, snapshot)) continue;
      co_await blocking([&] {
        auto& update = *state_params;
        auto row = store::load_harness_session(self->store, self->session_id);
        // The update brings no workspace, so that comes from the stored row. Without a row there
        // is nothing to build the session from, and the update is dropped.
        if (!row || !*row) return;
        ProviderSession session{update.provider_session_id,
                                (*row)->adapter_state.value_or(caps::AdapterState{}),
                                (*row)->workspace, (*row)->model_id, (*row)->reasoning_option_id};
        caps::ListModelsResult reported{std::move(update.models),
                                        std::move(update.current_model_id),
                                        std::move(update.current_reasoning_option_id)};
        (void)self->apply_reported_session_state(std::move(session), std::move(reported));
      });
    } else if (method == "request_approval" || method == "request_question") {
      const json::Value* request_id = message->find("id");
      // Without a string id there would be nothing to address an answer to, so the request is
      // skipped.
      if (!request_id || !request_id->is_string()) continue;
      hand_off_interaction(client, method, *request_id->if_string(), *message, snapshot);
    } else {
      const json::Value* id = message->find("id");
      if (!id || !id->is_string()) continue;  // a notification nobody serves is ignored
      // The claim comes before the reply: a request that cannot be claimed gets no "unknown
      // method" answer from here.
      if (!client->claim_adapter_request(*id->if_string())) continue;
      const auto error = wire::unknown_method_error(method);
      (void)co_await client->respond_error(*id->if_string(), error.code, error.message);
    }
  }
}

}  // namespace orbivel_agent::harness::runtime
