// Delivery of a live session runtime's output to the devices, through the hub.
//
// The runtime's broadcast carries live stream frames and notices that an event was stored. A
// relay hands the frames on as they come, never held behind a store read; for stored events it
// ignores the notice and reads the session's log after its cursor, so every stored event
// reaches the hub once and in order even when notices are lost to a lagging receiver or a
// failed read. Notices that come while a read runs are all served by one more read, and a frame
// the runtime sent before an event was stored reaches the hub before that event, and one sent
// after the notice of a stored transcript item reaches the hub after that item. Read failures
// are retried after a growing pause; stream frames keep flowing meanwhile, but for those behind
// a transcript item still to be handed over.
//
// The cursor belongs to the session, not to one relay: a session whose runtime is replaced may
// have its old relay still finishing a read while the new one starts, and both draining the log
// on their own would hand events over twice. Every relay of a session shares one
// SessionDelivery: a drain takes the cursor under its lock, reads, and hands over under the lock
// again only what no relay of the session has handed over since.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent_protocol_contracts/rpc/envelope.hpp"
#include "agent_protocol_core/multi/hub/event_store.hpp"
#include "agent_protocol_core/multi/hub/session_hub.hpp"
#include "agent_protocol_core/multi/hub/summary.hpp"
#include "coordinator/settings.hpp"
#include "store/sqlite_store.hpp"
#include "support/async/broadcast.hpp"
#include "support/lazy_deque.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent::coordinator {

using agent_protocol_core::multi::hub::EventStore;
using agent_protocol_core::multi::hub::SummaryMeta;

// A stream frame that came behind the notice of a transcript item not yet handed to the hub: it
// goes to the hub right after the event of seq `after`.
struct HeldFrame {
  std::uint64_t after = 0;
  agent_protocol_contracts::rpc::StreamChunk chunk;
};

// How far the hub has been given a session's stored events.
struct SessionDelivery {
  explicit SessionDelivery(std::uint64_t cursor) : cursor(cursor) {}
  // Held while a drain takes the cursor and while it hands events over (support/lock_order.hpp),
  // and while a frame is handed over or held.
  support::Mutex mutex;
  std::uint64_t cursor SUPPORT_GUARDED_BY(mutex);  // seq of the last event handed to the hub
  support::LazyDeque<HeldFrame> frames SUPPORT_GUARDED_BY(mutex);  // in the broadcast's order
};

// The sessions' deliveries while a relay of theirs runs. The same session always gets the same
// SessionDelivery while any relay holds it; afterwards its entry is dropped in time.
class DeliveryTable {
 public:
  // The session's delivery, made at `cursor` when no relay holds one.
  std::shared_ptr<SessionDelivery> get(const std::string& session_id, std::uint64_t cursor);

 private:
  support::Mutex mutex_;  // a leaf lock
  std::unordered_map<std::string, std::weak_ptr<SessionDelivery>> deliveries_
      SUPPORT_GUARDED_BY(mutex_);
  std::size_t swept_size_ SUPPORT_GUARDED_BY(mutex_) = 16;  // entries left by the last sweep
};

// A relay's own retry state.
struct DrainState {
  std::optional<std::chrono::steady_clock::time_point> retry_at;
  std::chrono::steady_clock::duration backoff;
};

// One drain: every stored event after the cursor to the hub (the transcript items folded into
// the session's summary first), then no retry pending and the first pause again. A failure
// writes the relay's ERROR line, schedules a retry after the pause and doubles it; events
// handed over before the failure stay handed over. Never fails. Blocking.
void try_drain_and_schedule(EventStore& store, agent_protocol_core::multi::hub::SessionHub& hub,
                            std::string_view session_id, SessionDelivery& delivery,
                            DrainState& state, const RelaySettings& settings);

// A relay made, not yet started: the task to spawn, and the hand-over the runtime runs on the
// thread that has just stored one of its events (SessionRuntime::on_event_stored). There, before
// that thread's next commit, the store is free, so the event (and the frames held behind it)
// reach the hub at once instead of after a read that waits behind that commit. It hands over
// only when the relay has handled everything broadcast before the event's notice, so frames sent
// before the event still go first; otherwise, or when the read fails, it leaves the event to the
// drain the notice asks for, which also logs and retries. Safe from any thread and at any time,
// also once the relay has ended; it takes the store's and the delivery's locks, so the caller
// holds none.
struct Relay {
  boost::asio::awaitable<void> task;
  std::function<void()> hand_over_stored;
};
// `executor` runs the task, as `relay_session_events` would run on it.
Relay make_relay(
    std::shared_ptr<EventStore> store,
    std::shared_ptr<agent_protocol_core::multi::hub::SessionHub> hub, std::string session_id,
    support::async::BroadcastReceiver<agent_protocol_contracts::rpc::Envelope> receiver,
    std::shared_ptr<SessionDelivery> delivery, boost::asio::any_io_executor blocking,
    RelaySettings settings, boost::asio::any_io_executor executor);

// As make_relay, but the task starts only once the runtime broadcasts something (a stored event's
// notice, a frame, its close), or at once when `at_once`: a runtime that says nothing (a session
// created and left idle) keeps no relay task, only the relay's place in its broadcast. Whatever
// the runtime stores is announced there, so the task's first drain, from the delivery's cursor,
// still hands over everything after it; one stored before the receiver was subscribed is the
// caller's to see (`at_once`). `spawn` starts the task; the relay is made inside it, so a task it
// refuses is dropped without ever holding the store or the hub, which are held only weakly until
// then (a relay whose store or hub is gone by its start does nothing). Answers the hand-over of
// what was just stored, as make_relay's; before the relay is made it hands nothing over, and the
// event waits for the relay's first drain.
std::function<void()> start_relay_on_output(
    std::weak_ptr<EventStore> store, std::weak_ptr<agent_protocol_core::multi::hub::SessionHub> hub,
    std::string session_id,
    support::async::BroadcastReceiver<agent_protocol_contracts::rpc::Envelope> receiver,
    std::shared_ptr<SessionDelivery> delivery, boost::asio::any_io_executor blocking,
    RelaySettings settings, boost::asio::any_io_executor executor, bool at_once,
    std::function<bool(boost::asio::awaitable<void>)> spawn);

// The relay task: one drain at once, then frames, notices, lags and retries until the runtime's
// broadcast closes, with the drains still wanted (and a pending retry) run then, also when the
// task is cancelled. The drains (store reads and the hand-over of what they found) run on a
// strand of `blocking`; the broadcast and its frames on the task's executor, which may have many
// threads: one thread at a time takes and hands over the broadcast's values. The task ends once
// the relay's work on its executors has let it go, so nothing of the relay outlives it.
boost::asio::awaitable<void> relay_session_events(
    std::shared_ptr<EventStore> store,
    std::shared_ptr<agent_protocol_core::multi::hub::SessionHub> hub, std::string session_id,
    support::async::BroadcastReceiver<agent_protocol_contracts::rpc::Envelope> receiver,
    std::shared_ptr<SessionDelivery> delivery, boost::asio::any_io_executor blocking,
    RelaySettings settings);

// `meta` completed from the store: the attention record, then the items that decide the summary
// folded in order.
store::StoreResult<SummaryMeta> restored_summary(const store::SqliteStore& store,
                                                 std::string_view session_id, SummaryMeta meta);

}  // namespace orbivel_agent::coordinator
