// The notification pump: everything the adapter sends without a reply id becomes stored items,
// live content frames, turn settlements, model updates, interactions, or an "unknown method"
// answer, one message at a time and in the adapter's order.
//
// Content frames leave from the bridge's reader the moment it reads them (forward_content), so a
// frame waits neither for the pump's turn nor, mostly, for the store; the pump keeps the streamed
// text and checks the grammar, in the adapter's order. The store work runs behind the pump, in
// the same order, while the pump reads on. A frame written right after an item whose commit is
// still on its way waits for that commit (content_gate.hpp): devices get it after the stored item
// that opened it, and before any stored item the adapter wrote after the frame.
#include <fmt/format.h>

#include <functional>
#include <limits>

#include <boost/asio/awaitable.hpp>

#include "adapter_protocol/model.hpp"
#include "adapter_protocol/turn.hpp"
#include "adapter_protocol/wire.hpp"
#include "harness/runtime/content_gate.hpp"
#include "harness/runtime/core.hpp"
#include "harness/runtime/reading.hpp"
#include "harness/runtime/streamed_text.hpp"
#include "store/harness_sessions.hpp"
#include "support/async/resume_here.hpp"
#include "support/lazy_deque.hpp"
#include "support/log.hpp"

namespace orbivel_agent::harness::runtime {
namespace asio = boost::asio;
namespace json = support::json;
namespace wire = adapter_protocol::wire;
using adapter_protocol::grammar::GrammarEvent;
using support::async::BroadcastError;

namespace {

bool same(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && *a == *b;
}

// Whether the pump stores an item for the message: an item of the session that has an id, or a
// request of the adapter to the user. Content the adapter writes after it waits for that item.
bool leaves_stored_item(std::string_view method, const json::Value& message,
                        const std::optional<std::string>& provider_session_id) {
  if (method == "request_approval" || method == "request_question") {
    const json::Value* id = message.find("id");
    return id && id->is_string();
  }
  if (method != "item") return false;
  auto params = params_of<wire::ItemNotification>(message);
  return params && same(params->provider_session_id, provider_session_id) &&
         !params->item.id.empty();
}

}  // namespace

// The pump's store work, run one unit after another on the blocking pool in the order the pump
// queued it. The runtime's pump position (what a settling turn waits for) moves only once the
// work of every message before it is done. At most kMostWaiting units wait: beyond that the
// pump waits for room, so a store that falls behind still lets the bridge's broadcast pass the
// pump, which then reports the lag as before.
class PumpWrites : public std::enable_shared_from_this<PumpWrites> {
 public:
  static constexpr std::uint64_t kMostWaiting = 64;

  PumpWrites(std::shared_ptr<RuntimeCore> core, std::shared_ptr<ContentGate> gate,
             asio::any_io_executor blocking)
      : core_(std::move(core)), gate_(std::move(gate)), blocking_(std::move(blocking)) {}

  // Queues `work` after everything queued before it, once there is room. `position` is the
  // pump's position once the message it came from is handled. `work` is the caller's, which
  // waits for this: no closure is made inside the co_await expression (g++ 12 destroys such a
  // closure twice).
  asio::awaitable<void> add(std::function<void()>&& work, std::uint64_t position) {
    if (added_ - finished_.get() >= kMostWaiting) {
      auto finished = finished_.subscribe();
      const std::uint64_t added = added_;
      (void)co_await finished.wait_for(
          [added](std::uint64_t done) { return added - done < kMostWaiting; });
    }
    ++added_;
    bool start = false;
    {
      support::MutexLock lock(mutex_);
      queue_.push_back(Unit{std::move(work), position});
      start = !running_;
      running_ = true;
    }
    if (start) asio::post(blocking_, [self = shared_from_this()] { self->run(); });
  }

  // The pump has handled every message before `position`; the runtime learns it now when
  // nothing waits, else once what waits is done.
  void passed(std::uint64_t position) {
    std::optional<std::uint64_t> reached;
    {
      support::MutexLock lock(mutex_);
      handled_ = std::max(handled_, position);
      if (!running_) reached = report(handled_);
    }
    if (reached) gate_->reached(*reached);
  }

  // Whether store work queued so far is still to finish. The pump's alone, as `add`.
  bool pending() const { return finished_.get() != added_; }

  // Until everything queued so far is done.
  asio::awaitable<void> drained() {
    auto finished = finished_.subscribe();
    const std::uint64_t added = added_;
    (void)co_await finished.wait_for([added](std::uint64_t done) { return done >= added; });
  }

  // The pump is gone: nothing waits for it any more, whatever its queued work still does.
  void end() {
    {
      support::MutexLock lock(mutex_);
      ended_ = true;
      core_->pump_reached(std::numeric_limits<std::uint64_t>::max());
    }
    gate_->reached(std::numeric_limits<std::uint64_t>::max());
  }

 private:
  struct Unit {
    std::function<void()> work;
    std::uint64_t position = 0;
  };

  void run() {
    for (std::uint64_t done = finished_.get();;) {
      Unit unit;
      {
        support::MutexLock lock(mutex_);
        if (queue_.empty()) {
          running_ = false;
          const std::uint64_t reached = report(handled_);
          lock.unlock();
          gate_->reached(reached);
          return;
        }
        unit = std::move(queue_.front());
        queue_.pop_front();
      }
      const std::uint64_t published = core_->events_published.load(std::memory_order_relaxed);
      unit.work();
      // An event this unit stored goes to the devices from here, while the store is free: read
      // from anywhere else it would wait behind the next unit's commit, and the frames held for
      // it below would wait with it.
      if (core_->events_published.load(std::memory_order_relaxed) != published) {
        core_->hand_over_stored();
      }
      std::uint64_t reached = 0;
      {
        support::MutexLock lock(mutex_);
        handled_ = std::max(handled_, unit.position);
        reached = report(queue_.empty() ? handled_ : unit.position);
      }
      // The frames that waited for this unit's event leave now, before the next unit's work.
      gate_->reached(reached);
      finished_.send(++done);
    }
  }

  std::uint64_t report(std::uint64_t position) SUPPORT_REQUIRES(mutex_) {
    if (!ended_) core_->pump_reached(position);
    return position;
  }

  const std::shared_ptr<RuntimeCore> core_;
  const std::shared_ptr<ContentGate> gate_;
  const asio::any_io_executor blocking_;
  std::uint64_t added_ = 0;  // the pump's alone
  support::async::WatchSender<std::uint64_t> finished_{0};
  support::Mutex mutex_;  // a leaf but for the runtime's pump position it tells
  support::LazyDeque<Unit> queue_ SUPPORT_GUARDED_BY(mutex_);
  bool running_ SUPPORT_GUARDED_BY(mutex_) = false;
  bool ended_ SUPPORT_GUARDED_BY(mutex_) = false;
  std::uint64_t handled_ SUPPORT_GUARDED_BY(mutex_) = 0;
};

StoreResult<rpc::Event> RuntimeCore::commit_append(const Item& item) {
  if (retired()) return store::fail(kRetired);
  return store.append(session_id, kItemEventKind, item_payload(item), std::nullopt);
}

void RuntimeCore::push_content(std::string_view item_id, std::string_view channel,
                               std::string_view text) {
  rpc::StreamChunk chunk =
      sequencer.lock()->push(item_id, kContentKind, content_payload(item_id, channel, text));
  // The relay waiting for the frame takes it here, on the bridge's reading thread, once the
  // sequencer is let go: a content frame is on its way to the devices without a wake-up of the
  // relay's thread.
  support::async::ResumeHere relay_here;
  publish(std::move(chunk));
}

void RuntimeCore::forward_content(const std::shared_ptr<BridgeClient>& client,
                                  std::shared_ptr<ContentGate> gate) {
  client->observe([weak = weak_from_this(), weak_client = std::weak_ptr<BridgeClient>(client),
                   gate = std::move(gate)](const json::Value& message) {
    auto self = weak.lock();
    auto bridge = weak_client.lock();
    if (!self || !bridge || self->retired()) return false;
    const json::Value* method_value = message.find("method");
    if (!method_value || !method_value->if_string()) return true;
    const std::string_view method = *method_value->if_string();
    if (method == "content") {
      auto content = params_of<caps::ContentNotification>(message);
      if (content && same(content->provider_session_id, self->provider_session_id.copy())) {
        gate->send_or_hold([self, content = std::move(*content)] {
          self->push_content(content.item_id, content.channel, content.text);
        });
      }
    } else if (leaves_stored_item(method, message, self->provider_session_id.copy())) {
      // Called just before the message is broadcast: its index is the count sent so far.
      gate->store_work_at(bridge->notifications_sent());
    }
    return true;
  });
}

namespace {
void observe(Guarded<adapter_protocol::grammar::GrammarTracker>& grammar, std::string_view scope,
             GrammarEvent event, bool* passed = nullptr) {
  auto violation = grammar.lock()->observe(scope, event);
  if (passed) *passed = !violation;
  if (violation) support::log::write_line(adapter_protocol::grammar::diagnostic_line(*violation));
}
}  // namespace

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
    auto turn = active_turn.lock();
    if (*turn) {
      turn_id = (*turn)->turn_id;
      start_dispatched = (*turn)->start_dispatched;
    }
  }
  if (turn_id && settle_turn_out_of_band(*turn_id, turn_item(*turn_id, ItemStatus::failed, "failed",
                                                             "adapter notifications lagged"))) {
    // Ask the adapter to stop the turn whose output was lost; it goes out once the turn's start
    // line was written.
    (void)send_request(CancelTurn{*turn_id, provider_session_id.copy(), std::move(start_dispatched),
                                  std::nullopt});
  }
  publish_bootstrap_failure(fmt::format("adapter notifications lagged: {} dropped", skipped));
}

namespace {

// What one message of the adapter leaves for the pump: store work to run behind it, or a request
// of the adapter that nobody serves, to be answered with "unknown method".
struct PumpStep {
  std::function<void()> work;
  std::optional<std::string> unknown_request_id;
  std::string method;
};

// Reads the message without waiting: every session idles in the pump, whose frame then holds
// only what the loop keeps between messages, not what one message needs.
PumpStep step_for(const std::shared_ptr<RuntimeCore>& self,
                  const std::shared_ptr<BridgeClient>& client, StreamedText& streamed,
                  Notification message) {
  PumpStep step;
  const json::Value* method_value = message->find("method");
  const std::string method =
      method_value && method_value->is_string() ? *method_value->if_string() : std::string();
  const auto snapshot = self->provider_session_id.copy();

  if (method == "item") {
    auto item_params = params_of<wire::ItemNotification>(*message);
    if (!item_params || !same(item_params->provider_session_id, snapshot)) return step;
    Item item = std::move(item_params->item);
    // An item without an id could never be shown in history, and would break every later
    // resume from a cursor past it: it is dropped.
    if (item.id.empty()) return step;
    merge_settled_text(item, streamed.take(item.id));
    self->validate_item(item);
    step.work = [self, item = std::move(item)] {
      if (auto stored = self->commit_append(item)) self->publish_event(std::move(*stored));
    };
  } else if (method == "content") {
    auto content_params = params_of<caps::ContentNotification>(*message);
    if (!content_params || !same(content_params->provider_session_id, snapshot)) return step;
    // Its frame went out from the reader already, or waits there for the store (forward_content).
    streamed.append(content_params->item_id, content_params->text);
    self->validate_content(content_params->item_id);
  } else if (method == "turn") {
    auto turn_params = params_of<caps::TurnNotification>(*message);
    if (!turn_params) return step;
    const bool owned = owns_turn(turn_params->provider_session_id, snapshot, turn_params->turn_id,
                                 *self->started_turns.lock());
    if (!owned) return step;
    Item settled = turn_item(
        turn_params->turn_id,
        turn_params->status == "failed" ? ItemStatus::failed : ItemStatus::completed,
        turn_params->status,
        turn_params->stop_reason ? std::optional<std::string_view>(*turn_params->stop_reason)
                                 : std::nullopt);
    step.work = [self, turn_id = turn_params->turn_id, settled = std::move(settled)] {
      (void)self->settle_turn_out_of_band(turn_id, settled);
    };
  } else if (method == "state_update") {
    auto state_params = params_of<caps::StateUpdateNotification>(*message);
    if (!state_params || !same(state_params->provider_session_id, snapshot)) return step;
    step.work = [self, update = std::move(*state_params)] {
      auto row = store::load_harness_session(self->store, self->session_id);
      if (!row || !*row) return;
      ProviderSession session{update.provider_session_id,
                              (*row)->adapter_state.value_or(caps::AdapterState{}),
                              (*row)->workspace, (*row)->model_id, (*row)->reasoning_option_id};
      caps::ListModelsResult reported{update.models, update.current_model_id,
                                      update.current_reasoning_option_id};
      (void)self->apply_reported_session_state(std::move(session), std::move(reported));
    };
  } else if (method == "request_approval" || method == "request_question") {
    const json::Value* request_id = message->find("id");
    if (!request_id || !request_id->is_string()) return step;
    // Served after the items before it are stored, as the adapter ordered them.
    step.work = [self, client, method, id = *request_id->if_string(), message, snapshot] {
      self->hand_off_interaction(client, method, id, *message, snapshot);
    };
  } else {
    const json::Value* id = message->find("id");
    if (!id || !id->is_string()) return step;  // a notification nobody serves is ignored
    if (!client->claim_adapter_request(*id->if_string())) return step;
    step.unknown_request_id = *id->if_string();
    step.method = method;
  }
  return step;
}

asio::awaitable<void> answer_unknown(std::shared_ptr<BridgeClient> client, std::string id,
                                     std::string method) {
  const auto error = wire::unknown_method_error(method);
  (void)co_await client->respond_error(std::move(id), error.code, error.message);
}

}  // namespace

// What the pump keeps between its runs. One run at a time touches it: a run ends only by
// handing it to the next one (await_notification) or by ending the pump.
struct NotificationPump {
  NotificationPump(std::shared_ptr<BridgeClient> client,
                   support::async::BroadcastReceiver<Notification> notifications,
                   std::shared_ptr<PumpWrites> writes, const HarnessSettings& settings)
      : client(std::move(client)),
        notifications(std::move(notifications)),
        writes(std::move(writes)),
        streamed(settings.streamed_text_limit, settings.streamed_items_limit) {}

  const std::shared_ptr<BridgeClient> client;
  support::async::BroadcastReceiver<Notification> notifications;
  const std::shared_ptr<PumpWrites> writes;
  StreamedText streamed;
  // The wait for the next message, while there is one: what the runtime's abort cancels.
  support::Mutex mutex;  // a leaf but for the broadcast's lock, taken inside it
  std::uint64_t notice SUPPORT_GUARDED_BY(mutex) = 0;
};

void RuntimeCore::start_pump(std::shared_ptr<BridgeClient> client,
                             support::async::BroadcastReceiver<Notification> notifications,
                             std::shared_ptr<ContentGate> gate) {
  auto writes = std::make_shared<PumpWrites>(shared_from_this(), std::move(gate), blocking_);
  auto state = std::make_shared<NotificationPump>(std::move(client), std::move(notifications),
                                                  writes, settings);
  pump_.store(state);
  // An abort that came first found no pump to stop: this one ends here.
  if (retired() || !spawn_task(pump(state))) {
    pump_.store(nullptr);
    writes->end();
  }
}

void RuntimeCore::await_notification(const std::shared_ptr<NotificationPump>& pump) {
  const BridgeClient* client = pump->client.get();
  auto next = [weak = weak_from_this(), pump](boost::system::error_code ec) {
    {
      support::MutexLock lock(pump->mutex);
      pump->notice = 0;
    }
    auto self = weak.lock();
    if (!ec && self && !self->retired() && self->spawn_task(self->pump(pump))) return;
    pump->writes->end();  // the runtime is gone or retired: nothing waits for the pump any more
  };
  {
    support::MutexLock lock(pump->mutex);
    pump->notice = pump->notifications.notify_when_ready(
        executor_, [client] { return client->is_closed(); }, std::move(next));
  }
  // An abort that took the notice before it was set left it to this call.
  if (retired()) stop_pump();
}

void RuntimeCore::stop_pump() {
  auto pump = pump_.exchange(nullptr);
  if (!pump) return;
  std::uint64_t notice = 0;
  {
    support::MutexLock lock(pump->mutex);
    notice = std::exchange(pump->notice, 0);
  }
  // The cancelled notice ends the pump on the runtime's executor; a run under way ends itself.
  pump->notifications.cancel_notice(notice);
}

asio::awaitable<void> RuntimeCore::pump(std::shared_ptr<NotificationPump> pump) {
  auto self = shared_from_this();
  auto& notifications = pump->notifications;
  const auto& client = pump->client;
  const auto& writes = pump->writes;
  // However the pump ends, no turn waits for it any more; a run that hands over to the next one
  // has not ended it.
  struct Ended {
    const std::shared_ptr<PumpWrites>& writes;
    bool handed_over = false;
    ~Ended() {
      if (!handed_over) writes->end();
    }
  } ended{writes};
  for (;;) {
    writes->passed(notifications.position());
    if (retired()) co_return;
    auto next = notifications.try_receive();
    if (!next) {
      // What the adapter said before it went away is handled first, and stored before the pump
      // ends; the store work of the last messages is done before the run ends, so a retired
      // runtime's tasks have stored everything once they are gone.
      if (client->is_closed()) {
        co_await writes->drained();
        set_health(std::string(kConnectionClosed));
        co_return;
      }
      if (writes->pending()) {
        co_await writes->drained();
        continue;
      }
      ended.handed_over = true;
      await_notification(pump);
      co_return;
    }
    const std::uint64_t position = notifications.position();
    if (!*next) {
      const BroadcastError failure = next->error();
      if (failure.kind == BroadcastError::Kind::lagged) {
        std::function<void()> work = [self, missed = failure.missed] {
          self->handle_notification_lag(missed);
        };
        co_await writes->add(std::move(work), position);
        continue;
      }
      co_await writes->drained();
      co_return;  // the bridge dropped its broadcast
    }
    if (retired()) co_return;
    PumpStep step = step_for(self, client, pump->streamed, std::move(**next));
    if (step.unknown_request_id) {
      co_await answer_unknown(client, std::move(*step.unknown_request_id), std::move(step.method));
    }
    if (step.work) co_await writes->add(std::move(step.work), position);
  }
}

}  // namespace orbivel_agent::harness::runtime
