// The delivery relay: store-driven hand-over of a runtime's output to the hub.
#include "coordinator/relay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_protocol_core/multi/hub/registry.hpp"
#include "agent_protocol_core/multi/hub/summary_change.hpp"
#include "store/error.hpp"
#include "store/summary_items.hpp"
#include "support/async/offload.hpp"
#include "support/json/parse.hpp"
#include "support/log.hpp"

namespace orbivel_agent::coordinator {

namespace {

namespace asio = boost::asio;
namespace hub = agent_protocol_core::multi::hub;
namespace rpc = agent_protocol_contracts::rpc;
using Clock = std::chrono::steady_clock;
using Received = support::Expected<rpc::Envelope, support::async::BroadcastError>;

constexpr std::string_view kItemEventKind = "harness.item";

// Delivers the rows after `cursor` in order and moves the cursor along with them. On failure it
// stays at the last row dealt with, so the next call resumes there. With cursor 7 and rows 8, 9
// and 11, rows 8 and 9 are handed over, 11 fails with "expected 10, got 11", and the cursor is
// left at 9.
support::Expected<void, hub::StoreError> drain(EventStore& store, hub::SessionHub& session_hub,
                                               std::string_view session_id, std::uint64_t& cursor) {
  auto events = store.events_after(session_id, cursor);
  SUPPORT_RETURN_IF_ERROR(events);
  for (auto& event : *events) {
    // A row at or below the cursor was dealt with before; publishing it would deliver it twice.
    if (event.session_id != session_id || event.seq <= cursor) {
      return store::fail(fmt::format(
          "invalid durable relay row for session={} cursor={} row_session={} row_seq={}",
          session_id, cursor, event.session_id, event.seq));
    }
    if (event.seq != cursor + 1) {
      return store::fail(fmt::format("noncontiguous durable relay rows: expected {}, got {}",
                                     cursor + 1, event.seq));
    }
    // The hub stores the devices' own events and hands them out itself as it does so; giving
    // them out again here would deliver them twice.
    if (event.kind == hub::kAppEventKind) {
      // The cursor passes the skipped row too, or the row after it would look like a gap.
      cursor = event.seq;
      continue;
    }
    if (event.kind == kItemEventKind) {
      // Read before the cursor moves: if this fails, the row has not been published and the next
      // drain takes it up again.
      auto attention = store.session_attention(session_id);
      SUPPORT_RETURN_IF_ERROR(attention);
      // A payload that is no JSON changes no summary; the event is delivered all the same.
      if (auto item = support::json::parse(event.payload)) {
        session_hub.update_summary(session_id, hub::FoldItem{std::move(*item), *attention});
      }
    }
    // Must come before the publish, which moves the event away.
    cursor = event.seq;
    session_hub.publish_event(session_id, std::move(event));
  }
  return {};
}

struct Wake {
  std::optional<Received> message;  // nothing: the retry is due
};

// Gives the parallel group a coroutine it can spawn and cancel. The receiver is borrowed and must
// outlive the wait.
asio::awaitable<Received> receive_from(support::async::BroadcastReceiver<rpc::Envelope>* receiver) {
  co_return co_await receiver->receive();
}

// The next message, or the retry when it falls due first. A message already taken when the
// timer fires is still returned, never dropped.
asio::awaitable<Wake> next_wake(support::async::BroadcastReceiver<rpc::Envelope>& receiver,
                                const std::optional<Clock::time_point>& retry_at) {
  Wake wake;
  if (!retry_at) {
    auto received = co_await receiver.receive();
    wake.message.emplace(std::move(received));
    co_return wake;
  }
  // A queued message wins even when the retry is overdue, and no timer is set up for it.
  if (auto ready = receiver.try_receive()) {
    wake.message.emplace(std::move(*ready));
    co_return wake;
  }
  if (Clock::now() >= *retry_at) co_return wake;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, *retry_at);
  // The group cancels the loser and completes after both operations have ended, so neither the
  // timer nor the borrowed receiver is in use once this returns.
  auto [order, error, received, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, receive_from(&receiver), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)timer_error;
  if (error) std::rethrow_exception(error);
  // A cancelled receive means that the timer won, so the wake stays empty and the caller retries.
  // Other errors, such as a lag, are passed on as messages.
  if (received.has_value() ||
      received.error().kind != support::async::BroadcastError::Kind::cancelled) {
    wake.message.emplace(std::move(received));
  }
  co_return wake;
}

}  // namespace

// Callers that hold the same session share one delivery. `cursor` counts just for a new one: if a
// delivery at 12 is still held, a call with 9 gets the one at 12. Entries whose holders are gone
// are swept out first.
std::shared_ptr<SessionDelivery> DeliveryTable::get(const std::string& session_id,
                                                    std::uint64_t cursor) {
  support::MutexLock lock(mutex_);
  for (auto it = deliveries_.begin(); it != deliveries_.end();) {
    it = it->second.expired() ? deliveries_.erase(it) : std::next(it);
  }
  // For an unknown id, the subscript adds an empty weak pointer, whose lock() gives null, and a
  // new delivery is made below.
  if (auto held = deliveries_[session_id].lock()) return held;
  auto made = std::make_shared<SessionDelivery>(cursor);
  deliveries_[session_id] = made;
  return made;
}

// Holds the delivery's mutex over the whole drain, so two relays sharing a delivery cannot read
// the same cursor and publish the same rows.
void try_drain_and_schedule(EventStore& store, hub::SessionHub& session_hub,
                            std::string_view session_id, SessionDelivery& delivery,
                            DrainState& state, const RelaySettings& settings) {
  support::MutexLock lock(delivery.mutex);
  auto drained = drain(store, session_hub, session_id, delivery.cursor);
  if (drained) {
    state.retry_at.reset();
    state.backoff = settings.initial_backoff;
    return;
  }
  const auto retry_ms = std::chrono::duration_cast<std::chrono::milliseconds>(state.backoff);
  support::log::error(
      "multi-session durable relay read failed session={} cursor={} retry_ms={} error={}",
      session_id, delivery.cursor, retry_ms.count(), hub::display(drained.error()));
  // Waits the present backoff, then doubles it up to the maximum. Starting at 100 ms with a
  // maximum of 500, failures in a row wait 100, 200, 400, 500 and 500 ms; a success goes back to
  // 100.
  state.retry_at = Clock::now() + state.backoff;
  state.backoff = std::min(state.backoff * 2, settings.max_backoff);
}

// A broadcast event serves as a wake-up call; what the hub gets is read from the store. Stream
// chunks go to the hub directly. Runs until the broadcast ends with an error other than a lag.
asio::awaitable<void> relay_session_events(
    std::shared_ptr<EventStore> store, std::shared_ptr<hub::SessionHub> session_hub,
    std::string session_id, support::async::BroadcastReceiver<rpc::Envelope> receiver,
    std::shared_ptr<SessionDelivery> delivery, asio::any_io_executor blocking,
    RelaySettings settings) {
  DrainState state{std::nullopt, settings.initial_backoff};
  auto drain_now = [&]() -> asio::awaitable<void> {
    // The references stay good because the coroutine, which owns what they point to, is suspended
    // until the offloaded work is done.
    co_await support::async::offload(blocking, [&] {
      try_drain_and_schedule(*store, *session_hub, session_id, *delivery, state, settings);
    });
  };
  // Hands over rows stored after the cursor before the first message arrives; no broadcast may
  // ever announce them.
  co_await drain_now();
  for (;;) {
    Wake wake = co_await next_wake(receiver, state.retry_at);
    if (!wake.message) {
      state.retry_at.reset();
      co_await drain_now();
      continue;
    }
    Received& message = *wake.message;
    if (!message) {
      const auto& failure = message.error();
      if (failure.kind == support::async::BroadcastError::Kind::lagged) {
        std::uint64_t cursor = 0;
        {
          support::MutexLock lock(delivery->mutex);
          cursor = delivery->cursor;
        }
        support::log::warn(
            "multi-session runtime relay lag session={} skipped_broadcasts={} cursor={}",
            session_id, failure.missed, cursor);
        // Events whose broadcasts were skipped are still found in the store, read from the cursor
        // on. A pending retry will do that read, so none is started here.
        if (!state.retry_at) co_await drain_now();
        continue;
      }
      // The runtime is gone. What it stored last may not be delivered yet when a retry was
      // pending; one more read hands it over before the relay lets the session go.
      if (state.retry_at) co_await drain_now();
      co_return;
    }
    if (!message->body) continue;
    if (const auto* chunk = std::get_if<rpc::StreamChunk>(&*message->body)) {
      if (chunk->session_id == session_id) session_hub->publish_stream(session_id, *chunk);
    } else if (const auto* event = std::get_if<rpc::Event>(&*message->body)) {
      // While a retry is pending, new events start no read. This keeps the backoff in force, and
      // the retry picks up their rows as well.
      if (event->session_id == session_id && !state.retry_at) co_await drain_now();
    }
  }
}

// Rebuilds a session's summary from the store on top of the `meta` passed in. Without an attention
// record, the activity time and both sequence numbers keep the caller's values until the items are
// applied.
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
  // Applied in the order the store returned them, on top of the attention values set above.
  for (const auto& item : *items) hub::apply_item_to_meta(meta, item, *attention);
  return meta;
}

}  // namespace orbivel_agent::coordinator
