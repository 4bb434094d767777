// The delivery relay: store-driven hand-over of a runtime's output to the hub.
//
// A relay's task reads the broadcast and hands stream frames over at once; it never waits for
// the store. Stored-event notices only ask for a drain, which a second task of the relay runs on
// a strand of the blocking pool: it reads the log and hands the events over there, since making
// an event public and announcing a summary query the store too, and the store may be busy with a
// commit. Every frame the runtime broadcast before a read (those frames were sent before
// anything the read found was stored) goes first: the relay has mostly handed them over by the
// time the read ends, and the drainer has the relay's executor hand over the rest before the
// events when it has not. A frame that comes after the notice of a transcript item not yet
// handed over waits for that item: the hand-over sends it right behind the item. Notices that come
// while a read runs are served by one more read. The log is read a window at a time, each window
// read and handed over on the drainer's worker before the next: no second thread is woken while a
// drain runs. The runtime's pump, which stores most events, hands each one over itself right
// after storing it (hand_over_stored): the drainer's read would come after the pump's next commit
// has taken the store, and a frame held behind the event would wait that long with it.
#include "coordinator/relay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_protocol_core/multi/hub/registry.hpp"
#include "agent_protocol_core/multi/hub/summary_change.hpp"
#include "store/error.hpp"
#include "store/summary_items.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/resume_here.hpp"
#include "support/json/parse.hpp"
#include "support/log.hpp"

namespace orbivel_agent::coordinator {

namespace {

namespace asio = boost::asio;
namespace hub = agent_protocol_core::multi::hub;
namespace rpc = agent_protocol_contracts::rpc;
using Clock = std::chrono::steady_clock;
using Received = support::Expected<rpc::Envelope, support::async::BroadcastError>;
using Drained = support::Expected<void, hub::StoreError>;

constexpr std::string_view kItemEventKind = "harness.item";

// The most events one read takes: a long log is read window by window, and no read holds the
// store for long.
constexpr std::uint64_t kReadWindow = 200;

// What one read of the log found after `after`.
struct Batch {
  std::uint64_t after = 0;
  std::vector<hub::Event> events;
  // Read once, after the events, when a transcript item is among them.
  std::optional<hub::SessionAttention> attention;

  // A whole window: more of the log may follow it. Asked before the events are handed over.
  bool full() const { return events.size() >= kReadWindow; }
};
using BatchResult = support::Expected<Batch, hub::StoreError>;

// One window as the drainer read it.
struct WindowRead {
  BatchResult batch;
  std::uint64_t sent = 0;  // the broadcast's count of values sent, taken after the read
};

BatchResult read_after(EventStore& store, std::string_view session_id, std::uint64_t after) {
  Batch batch{after, {}, std::nullopt};
  auto events = store.events_window(session_id, after, kReadWindow);
  SUPPORT_RETURN_IF_ERROR(events);
  batch.events = std::move(*events);
  const bool has_item = std::any_of(batch.events.begin(), batch.events.end(),
                                    [](const hub::Event& e) { return e.kind == kItemEventKind; });
  if (has_item) {
    auto attention = store.session_attention(session_id);
    SUPPORT_RETURN_IF_ERROR(attention);
    batch.attention = std::move(*attention);
  }
  return batch;
}

// The batch's events after `cursor` to the hub, in order. Events another relay of the session
// handed over since the read are skipped; those handed over before a failure stay handed over.
// Runs of events go to the hub together; a transcript item's summary change goes out before the
// item, as it would alone.
Drained hand_over(hub::SessionHub& session_hub, std::string_view session_id, Batch& batch,
                  std::uint64_t& cursor, support::LazyDeque<HeldFrame>& frames) {
  auto& events = batch.events;
  // The run to go next: events[run_begin, run_end), all to be handed over. A window that goes
  // out whole, the usual case, goes as the vector it was read into.
  std::size_t run_begin = 0;
  std::size_t run_end = 0;
  auto publish_run = [&] {
    if (run_begin == run_end) return;
    std::vector<hub::Event> run;
    if (run_begin == 0 && run_end == events.size()) {
      run = std::move(events);
    } else {
      const auto first = events.begin() + static_cast<std::ptrdiff_t>(run_begin);
      run.assign(std::make_move_iterator(first),
                 std::make_move_iterator(first + static_cast<std::ptrdiff_t>(run_end - run_begin)));
    }
    session_hub.publish_events(session_id, std::move(run));
    run_begin = run_end;
  };
  auto skip = [&](std::size_t i) {
    publish_run();
    run_begin = run_end = i + 1;
  };
  // The frames that waited for the events handed over so far, right behind them.
  auto release_frames = [&] {
    if (frames.empty() || frames.front().after > cursor) return;
    publish_run();
    while (!frames.empty() && frames.front().after <= cursor) {
      session_hub.publish_stream(session_id, frames.front().chunk);
      frames.pop_front();
    }
  };
  release_frames();
  Drained drained;
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto& event = events[i];
    if (event.session_id != session_id || event.seq <= batch.after) {
      drained = store::fail(fmt::format(
          "invalid durable relay row for session={} cursor={} row_session={} row_seq={}",
          session_id, batch.after, event.session_id, event.seq));
      break;
    }
    if (event.seq <= cursor) {
      skip(i);
      continue;
    }
    if (event.seq != cursor + 1) {
      drained = store::fail(fmt::format("noncontiguous durable relay rows: expected {}, got {}",
                                        cursor + 1, event.seq));
      break;
    }
    cursor = event.seq;
    // The hub stores the devices' own events and hands them out itself as it does so; giving
    // them out again here would deliver them twice.
    if (event.kind == hub::kAppEventKind) {
      skip(i);
      release_frames();
      continue;
    }
    if (event.kind == kItemEventKind) {
      // A payload that is no JSON changes no summary; the event is delivered all the same.
      if (auto item = support::json::parse(event.payload)) {
        publish_run();
        session_hub.update_summary(session_id, hub::FoldItem{std::move(*item), batch.attention});
      }
    }
    run_end = i + 1;
    release_frames();
  }
  publish_run();
  return drained;
}

void settle(DrainState& state, const RelaySettings& settings, std::string_view session_id,
            std::uint64_t cursor, const Drained& drained) {
  if (drained) {
    state.retry_at.reset();
    state.backoff = settings.initial_backoff;
    return;
  }
  const auto retry_ms = std::chrono::duration_cast<std::chrono::milliseconds>(state.backoff);
  support::log::error(
      "multi-session durable relay read failed session={} cursor={} retry_ms={} error={}",
      session_id, cursor, retry_ms.count(), hub::display(drained.error()));
  state.retry_at = Clock::now() + state.backoff;
  state.backoff = std::min(state.backoff * 2, settings.max_backoff);
}

// One relay's state. The broadcast is taken on `executor`; the drainer runs on
// `drain_executor`, a strand of the blocking pool, so store work never holds up the frames.
struct RelayTask : std::enable_shared_from_this<RelayTask> {
  RelayTask(std::shared_ptr<EventStore> store, std::shared_ptr<hub::SessionHub> session_hub,
            std::string session_id, support::async::BroadcastReceiver<rpc::Envelope> receiver,
            std::shared_ptr<SessionDelivery> delivery, asio::any_io_executor blocking,
            RelaySettings settings, asio::any_io_executor executor)
      : store(std::move(store)),
        session_hub(std::move(session_hub)),
        session_id(std::move(session_id)),
        receiver(std::move(receiver)),
        delivery(std::move(delivery)),
        settings(settings),
        executor(executor),
        drain_executor(asio::make_strand(blocking)),
        state{std::nullopt, settings.initial_backoff},
        pause(executor),
        idle(executor) {}

  // Closed as the relay's state goes, after everything else it holds (it is declared first):
  // the task waits for that (run).
  support::async::OneshotSender<bool> gone;
  std::shared_ptr<EventStore> store;
  std::shared_ptr<hub::SessionHub> session_hub;
  std::string session_id;
  support::async::BroadcastReceiver<rpc::Envelope> receiver;
  std::shared_ptr<SessionDelivery> delivery;
  RelaySettings settings;
  asio::any_io_executor executor;        // serial: the broadcast and the frames
  asio::any_io_executor drain_executor;  // serial: reads and hand-overs of stored events

  DrainState state;          // the drainer's
  asio::steady_timer pause;  // the drainer's wait before a retry; touched on drain_executor
  asio::steady_timer idle;   // cancelled when the drainer stops; touched on executor

  support::Mutex mutex;                             // a leaf lock
  bool wanted SUPPORT_GUARDED_BY(mutex) = false;    // a notice came since the last read began
  bool draining SUPPORT_GUARDED_BY(mutex) = false;  // the drainer runs
  std::atomic<bool> ended = false;                  // the broadcast closed or the relay ended
  // Held while broadcast values are taken and handled. The relay's executor may have many
  // threads (the agent's I/O pool), and the drainer's catch-up runs beside the relay's own
  // steps: a value one thread has taken but not yet handed to the hub must not count as handled
  // through a later value another thread took, or an event would go out ahead of the frame.
  support::Mutex receiving;  // before the delivery's lock
  // Broadcast values taken and handled, frames handed to the hub included.
  std::atomic<std::uint64_t> handled = 0;
  // The newest seq among the transcript-item notices taken.
  std::uint64_t noticed SUPPORT_GUARDED_BY(receiving) = 0;

  std::uint64_t cursor() {
    support::MutexLock lock(delivery->mutex);
    return delivery->cursor;
  }

  bool is_draining() {
    support::MutexLock lock(mutex);
    return draining;
  }

  // A read that begins now serves every notice that came before it.
  void begin_read() {
    support::MutexLock lock(mutex);
    wanted = false;
  }

  // Reads the window after `after` here, on the drainer's strand. It serves every notice that
  // came before it: those events were stored before it began. A read that throws is a failure.
  WindowRead read_now(std::uint64_t after) {
    begin_read();
    WindowRead read{store::fail("relay read ended without a result")};
    try {
      read.batch = read_after(*store, session_id, after);
    } catch (const std::exception& error) {
      support::log::error("multi-session durable relay read threw session={} error={}", session_id,
                          error.what());
    }
    read.sent = receiver.sent();
    return read;
  }

  void request_drain() {
    {
      support::MutexLock lock(mutex);
      wanted = true;
      if (draining) return;
      draining = true;
    }
    asio::co_spawn(
        drain_executor, drainer(shared_from_this()),
        asio::bind_executor(executor, [self = shared_from_this()](std::exception_ptr error) {
          self->idle.cancel();
          if (error) {
            {
              support::MutexLock lock(self->mutex);
              self->draining = false;
            }
            support::log::error("multi-session durable relay drain ended session={}",
                                self->session_id);
          }
        }));
  }

  // The drainer stops unless a notice came since its last read began, in the same step as that
  // look: a notice handled after it starts a new drainer. (The drainer's completion may run a
  // step later, after the relay handled more messages, so it cannot be the one that clears
  // `draining`.)
  bool stop_unless_wanted() {
    support::MutexLock lock(mutex);
    if (wanted) return false;
    draining = false;
    return true;
  }

  // One broadcast message; false once the broadcast is closed or the receive was cancelled.
  bool handle(Received& message) SUPPORT_REQUIRES(receiving) {
    if (!message) {
      const auto& failure = message.error();
      if (failure.kind != support::async::BroadcastError::Kind::lagged) return false;
      support::log::warn(
          "multi-session runtime relay lag session={} skipped_broadcasts={} cursor={}", session_id,
          failure.missed, cursor());
      request_drain();
      return true;
    }
    if (!message->body) return true;
    if (const auto* chunk = std::get_if<rpc::StreamChunk>(&*message->body)) {
      if (chunk->session_id == session_id) hand_over_frame(*chunk);
    } else if (const auto* event = std::get_if<rpc::Event>(&*message->body)) {
      // The notice counts as handled before its drain starts: the drainer then waits for no
      // relay step when the frames before it are handed over already.
      if (event->session_id == session_id) {
        if (event->kind == kItemEventKind) noticed = std::max(noticed, event->seq);
        note_handled();
        request_drain();
      }
    }
    return true;
  }

  // A frame to the hub now, unless a transcript item noticed before it (the one the frame's
  // content belongs to, say) is still to be handed over: then it waits for that item.
  void hand_over_frame(const rpc::StreamChunk& chunk) SUPPORT_REQUIRES(receiving) {
    support::MutexLock lock(delivery->mutex);
    if (delivery->cursor < noticed || !delivery->frames.empty()) {
      delivery->frames.push_back(HeldFrame{noticed, chunk});
      return;
    }
    session_hub->publish_stream(session_id, chunk);
  }

  // `handle` done with everything taken so far.
  void note_handled() SUPPORT_REQUIRES(receiving) {
    handled.store(receiver.position(), std::memory_order_release);
  }

  // Every message already broadcast, handled in order, by one thread at a time.
  void flush() {
    // A connection idle until now writes the frames from here, sparing it a wake-up through its
    // executor; declared first, so the wake-ups run once no lock is held.
    support::async::ResumeHere writes_here;
    support::MutexLock lock(receiving);
    while (auto message = receiver.try_receive()) {
      if (!handle(*message)) {
        ended = true;
        return;
      }
      note_handled();
    }
  }

  static asio::awaitable<void> flush_on_relay(std::shared_ptr<RelayTask> self) {
    if (!self->ended) self->flush();
    co_return;
  }

  static asio::awaitable<void> drainer(std::shared_ptr<RelayTask> self) {
    for (;;) {
      const bool last_round = self->ended;
      WindowRead read = self->read_now(self->cursor());
      auto& batch = read.batch;
      // Frames the runtime sent before the read belong before what the read found. The relay
      // hands frames over as they come; only when it has not yet handled all of them does the
      // drainer wait for it to.
      if (!self->ended && self->handled.load(std::memory_order_acquire) < read.sent) {
        co_await asio::co_spawn(self->executor, flush_on_relay(self), asio::use_awaitable);
      }
      Drained drained = batch ? Drained{} : Drained(support::unexpected(batch.error()));
      const bool full = batch && batch->full();  // the hand-over may take the events away
      std::uint64_t cursor = 0;
      {
        support::MutexLock lock(self->delivery->mutex);
        if (batch)
          drained = hand_over(*self->session_hub, self->session_id, *batch, self->delivery->cursor,
                              self->delivery->frames);
        cursor = self->delivery->cursor;
      }
      settle(self->state, self->settings, self->session_id, cursor, drained);
      if (drained) {
        // After a full window the next one is read here too, once this one is handed over: a
        // read ahead on another worker wakes a second thread, which takes the processor from
        // this one as often as not, and the windows then wait for each other.
        if (!full && self->stop_unless_wanted()) co_return;
        continue;
      }
      if (last_round) {
        self->stop_draining();
        co_return;
      }
      if (!self->ended) {
        self->pause.expires_at(*self->state.retry_at);
        boost::system::error_code ignored;
        co_await self->pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      self->state.retry_at.reset();
    }
  }

  void stop_draining() {
    support::MutexLock lock(mutex);
    draining = false;
  }

  // Relay::hand_over_stored (relay.hpp): the thread that has just stored an event and broadcast
  // its notice hands it over here. The frames broadcast before the notice belong before the
  // event: unless the relay has handled every value before the last one sent (the notice, or a
  // value sent after it), the drainer does it. Events another drain of the session handed over
  // meanwhile are skipped by the hand-over, as for a second relay.
  void hand_over_stored() {
    if (ended || handled.load(std::memory_order_acquire) + 1 < receiver.sent()) return;
    BatchResult batch = store::fail("relay read ended without a result");
    try {
      batch = read_after(*store, session_id, cursor());
    } catch (const std::exception&) {
      return;  // the drainer's read meets it too, and says so
    }
    if (!batch || batch->events.empty()) return;
    support::MutexLock lock(delivery->mutex);
    (void)hand_over(*session_hub, session_id, *batch, delivery->cursor, delivery->frames);
  }

  static asio::awaitable<void> run(std::shared_ptr<RelayTask> self) {
    auto [gone_sender, gone] = support::async::make_oneshot<bool>();
    self->gone = std::move(gone_sender);
    self->request_drain();
    // Every live session's relay waits here: the wait holds no message, and what it finds is
    // taken without waiting.
    while (!self->ended) {
      if (!co_await self->receiver.wait()) break;  // the relay was ended
      self->flush();
    }
    // What the runtime stored last is still handed over: the drainer finishes its reads (a
    // pending retry runs at once) before the relay lets the session go, even when the relay
    // was ended.
    self->ended = true;
    {
      support::MutexLock lock(self->receiving);
      self->note_handled();
    }
    // The drainer looks at `ended` on its strand before it waits: a pause it began before this
    // is cut short here, one it would begin after is not begun.
    asio::post(self->drain_executor, [self] { self->pause.cancel(); });
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    while (self->is_draining()) {
      self->idle.expires_at(Clock::time_point::max());
      boost::system::error_code ignored;
      co_await self->idle.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    // Work the relay handed to its executors (the drainer's completion, the pause's cancel) may
    // still hold it. The task ends only once the relay's state is gone, so nothing the relay
    // held (the hub above all) outlives a task its owner has awaited.
    self.reset();
    (void)co_await gone.receive();
  }
};

}  // namespace

std::shared_ptr<SessionDelivery> DeliveryTable::get(const std::string& session_id,
                                                    std::uint64_t cursor) {
  support::MutexLock lock(mutex_);
  auto& entry = deliveries_[session_id];
  if (auto held = entry.lock()) return held;
  auto made = std::make_shared<SessionDelivery>(cursor);
  entry = made;
  // The entries of sessions no relay holds any more go once the table has doubled since the last
  // sweep: a sweep on every call would read every entry for each runtime started.
  if (deliveries_.size() >= 2 * swept_size_) {
    std::erase_if(deliveries_, [](const auto& kept) { return kept.second.expired(); });
    swept_size_ = std::max<std::size_t>(deliveries_.size(), 16);
  }
  return made;
}

void try_drain_and_schedule(EventStore& store, hub::SessionHub& session_hub,
                            std::string_view session_id, SessionDelivery& delivery,
                            DrainState& state, const RelaySettings& settings) {
  support::MutexLock lock(delivery.mutex);
  Drained drained;
  for (bool more = true; more && drained;) {
    auto batch = read_after(store, session_id, delivery.cursor);
    more = batch && batch->full();
    drained = batch ? hand_over(session_hub, session_id, *batch, delivery.cursor, delivery.frames)
                    : Drained(support::unexpected(batch.error()));
  }
  settle(state, settings, session_id, delivery.cursor, drained);
}

Relay make_relay(std::shared_ptr<EventStore> store, std::shared_ptr<hub::SessionHub> session_hub,
                 std::string session_id, support::async::BroadcastReceiver<rpc::Envelope> receiver,
                 std::shared_ptr<SessionDelivery> delivery, asio::any_io_executor blocking,
                 RelaySettings settings, asio::any_io_executor executor) {
  auto task = std::make_shared<RelayTask>(
      std::move(store), std::move(session_hub), std::move(session_id), std::move(receiver),
      std::move(delivery), std::move(blocking), settings, std::move(executor));
  std::function<void()> hand_over = [weak = std::weak_ptr<RelayTask>(task)] {
    if (auto alive = weak.lock()) alive->hand_over_stored();
  };
  return Relay{RelayTask::run(std::move(task)), std::move(hand_over)};
}

namespace {

// A relay not yet made: what it is to be made of. The store and the hub are held weakly: a relay
// that never starts (its runtime said nothing before the agent shut down, or its notice was
// dropped with its executor) keeps neither alive.
struct RelayMakings {
  std::weak_ptr<EventStore> store;
  std::weak_ptr<hub::SessionHub> session_hub;
  std::string session_id;
  support::async::BroadcastReceiver<rpc::Envelope> receiver;
  std::shared_ptr<SessionDelivery> delivery;
  asio::any_io_executor blocking;
  RelaySettings settings;
  asio::any_io_executor executor;
};

// The relay once made: the runtime's hand-over looks it up here.
struct MadeRelay {
  support::Mutex mutex;  // a leaf lock
  std::weak_ptr<RelayTask> task SUPPORT_GUARDED_BY(mutex);

  void set(const std::shared_ptr<RelayTask>& made) {
    support::MutexLock lock(mutex);
    task = made;
  }
  std::shared_ptr<RelayTask> get() {
    support::MutexLock lock(mutex);
    return task.lock();
  }
};

// The relay is made inside the task its owner admitted, never before: a task refused (the owner
// has ended its relays) is dropped without having held the hub, and one admitted is among those
// the owner ends and awaits.
asio::awaitable<void> make_and_run(std::shared_ptr<RelayMakings> makings,
                                   std::shared_ptr<MadeRelay> made) {
  auto store = makings->store.lock();
  auto session_hub = makings->session_hub.lock();
  if (!store || !session_hub) co_return;  // the agent is gone
  auto task = std::make_shared<RelayTask>(
      std::move(store), std::move(session_hub), std::move(makings->session_id),
      std::move(makings->receiver), std::move(makings->delivery), std::move(makings->blocking),
      makings->settings, std::move(makings->executor));
  makings.reset();
  made->set(task);
  co_await RelayTask::run(std::move(task));
}

}  // namespace

std::function<void()> start_relay_on_output(
    std::weak_ptr<EventStore> store, std::weak_ptr<hub::SessionHub> session_hub,
    std::string session_id, support::async::BroadcastReceiver<rpc::Envelope> receiver,
    std::shared_ptr<SessionDelivery> delivery, asio::any_io_executor blocking,
    RelaySettings settings, asio::any_io_executor executor, bool at_once,
    std::function<bool(asio::awaitable<void>)> spawn) {
  auto makings = std::make_shared<RelayMakings>(RelayMakings{
      std::move(store), std::move(session_hub), std::move(session_id), std::move(receiver),
      std::move(delivery), std::move(blocking), settings, executor});
  auto made = std::make_shared<MadeRelay>();
  // Before the relay is made there is nothing to hand over: what was stored waits for its
  // first drain, which the event's notice starts.
  std::function<void()> hand_over = [made] {
    if (auto alive = made->get()) alive->hand_over_stored();
  };
  if (at_once) {
    (void)spawn(make_and_run(std::move(makings), made));
    return hand_over;
  }
  // The notice holds the makings until it is called: by the runtime's first output or its
  // close, or, aborted, by the end of the executor it was posted to. It is called once the wait
  // is over, so the receiver it waited on may be moved into the relay then.
  auto& waiting = makings->receiver;
  (void)waiting.notify_when_ready(
      std::move(executor), {},
      [makings, made, spawn = std::move(spawn)](boost::system::error_code ec) mutable {
        if (ec) return;
        (void)spawn(make_and_run(std::move(makings), std::move(made)));
      });
  return hand_over;
}

asio::awaitable<void> relay_session_events(
    std::shared_ptr<EventStore> store, std::shared_ptr<hub::SessionHub> session_hub,
    std::string session_id, support::async::BroadcastReceiver<rpc::Envelope> receiver,
    std::shared_ptr<SessionDelivery> delivery, asio::any_io_executor blocking,
    RelaySettings settings) {
  auto task = std::make_shared<RelayTask>(
      std::move(store), std::move(session_hub), std::move(session_id), std::move(receiver),
      std::move(delivery), std::move(blocking), settings, co_await asio::this_coro::executor);
  co_await RelayTask::run(std::move(task));
}

store::StoreResult<SummaryMeta> restored_summary(const store::SqliteStore& store,
                                                 std::string_view session_id, SummaryMeta meta) {
  store::SqliteStore handle = store;
  auto attention = handle.session_attention(session_id);
  SUPPORT_RETURN_IF_ERROR(attention);
  if (*attention) {
    meta.last_activity_at = (*attention)->last_activity_at;
    meta.latest_attention_seq = (*attention)->latest_attention_seq;
    meta.last_read_seq = (*attention)->last_read_seq;
  }
  auto items = store::session_summary_items(store, session_id);
  SUPPORT_RETURN_IF_ERROR(items);
  for (const auto& item : *items) hub::apply_item_to_meta(meta, item, *attention);
  return meta;
}

}  // namespace orbivel_agent::coordinator
