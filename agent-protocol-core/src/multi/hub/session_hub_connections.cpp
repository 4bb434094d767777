// Construction, the authentication check, the outbound queues and the session lookups.
#include <algorithm>

#include "agent_protocol_contracts/rpc/message.hpp"
#include "hub_state.hpp"

namespace agent_protocol_core::multi::hub {

namespace rpc = agent_protocol_contracts::rpc;

namespace {

// The pointer leads into the envelope itself, so it is good only while that envelope stays in
// place. An envelope without a body, or with another kind of message, gives null.
const rpc::Event* event_of(const Envelope& envelope) {
  return envelope.body ? std::get_if<rpc::Event>(&*envelope.body) : nullptr;
}

}  // namespace

SessionHub::SessionHub(std::shared_ptr<EventStore> store, std::vector<Capability> capabilities,
                       std::shared_ptr<ConnectionAuthorizer> authorizer, HubSettings settings)
    : state_(std::make_unique<State>(std::move(store), std::move(capabilities),
                                     std::move(authorizer), std::move(settings))) {}

// Defined here, where hub_state.hpp makes State complete, because the unique_ptr needs the full
// type to delete it.
SessionHub::~SessionHub() = default;

SessionRegistry& SessionHub::registry() {
  return state_->registry;
}

std::uint64_t SessionHub::now() const {
  return state_->settings.clock();
}

// The credential is copied out so that the authorizer is asked without authenticated_mutex held. A
// key with no entry is refused without asking it, and a key that has one still fails once its
// credential is no longer current.
bool SessionHub::is_authenticated(std::string_view key) {
  std::string credential;
  {
    support::MutexLock lock(state_->authenticated_mutex);
    auto it = state_->authenticated.find(key);
    if (it == state_->authenticated.end()) return false;
    credential = it->second;
  }
  return state_->authorizer->is_current(credential);
}

// True only if the token yields a current credential equal to the one stored for this key, so a
// good token for a different credential fails. Both authorizer calls finish before the lock is
// taken.
bool SessionHub::matches_credential(std::string_view key, std::string_view token) {
  auto credential = state_->authorizer->authorize(key, token);
  if (!credential || !state_->authorizer->is_current(*credential)) return false;
  support::MutexLock lock(state_->authenticated_mutex);
  auto it = state_->authenticated.find(key);
  return it != state_->authenticated.end() && it->second == *credential;
}

void SessionHub::enqueue(std::string_view key, std::string_view session_id, Envelope envelope) {
  // Measured before the envelope is moved away and before any lock is taken.
  const std::size_t bytes = rpc::encoded_length(envelope);
  enqueue_measured(key, session_id, std::move(envelope), bytes);
}

// Queues one envelope, then wakes the transport. `bytes` must be the envelope's encoded length,
// because take_outbound later subtracts the same figure. For a connection that is not
// authenticated the envelope is dropped silently.
void SessionHub::enqueue_measured(std::string_view key, std::string_view session_id,
                                  Envelope envelope, std::size_t bytes) {
  if (!is_authenticated(key)) return;
  {
    support::MutexLock lock(state_->outbound_mutex);
    if (const auto* event = event_of(envelope)) {
      // With no catch-up running and `through` at 40, event 40 is dropped and 41 is queued. While
      // one is running the event is queued whatever its seq, and take_outbound holds it back until
      // end_catch_up settles the mark.
      auto mark = state_->catch_ups.find(FollowKey{std::string(key), event->session_id});
      if (mark != state_->catch_ups.end() &&
          (mark->second.stopped ||
           (mark->second.running == 0 && event->seq <= mark->second.through))) {
        return;  // no longer followed, or the connection's catch-up carried it
      }
    }
    auto it = state_->outbound.find(key);
    if (it == state_->outbound.end()) it = state_->outbound.try_emplace(std::string(key)).first;
    OutboundQueue& queue = it->second;
    if (queue.overflowed) return;  // the transport is closing it; it was woken already
    // Reaching a limit exactly is allowed: with a limit of 100, the hundredth envelope fits and
    // the next one overflows. A single envelope larger than the byte limit overflows even an empty
    // queue.
    if (queue.count + 1 > state_->settings.max_queued_envelopes ||
        queue.bytes + bytes > state_->settings.max_queued_bytes) {
      // A reader this far behind cannot catch up from the queue: drop it, and let the device
      // resume from its cursor on a new connection.
      queue.clear();
      queue.overflowed = true;
    } else {
      queue.push(std::move(envelope), bytes);
    }
  }
  std::shared_ptr<Waker> waker;
  {
    // The waker is copied under its own lock and called with none held, so a waker that calls back
    // into take_outbound does not block on this call. An overflow wakes it too, which is how the
    // transport learns of it.
    support::MutexLock lock(state_->waker_mutex);
    waker = state_->waker;
  }
  if (waker) waker->wake(key, session_id);
}

// Queues a batch for one connection under a single lock and with a single wake. `sizes` runs
// parallel to `envelopes`. Unless `last` is set both vectors are left untouched, so the caller can
// pass them on to the next connection; with it set their contents may be moved out.
void SessionHub::enqueue_measured_all(std::string_view key, std::string_view session_id,
                                      std::vector<Envelope>& envelopes,
                                      std::vector<std::size_t>& sizes, bool last) {
  if (envelopes.empty() || !is_authenticated(key)) return;
  {
    support::MutexLock lock(state_->outbound_mutex);
    auto it = state_->outbound.find(key);
    if (it == state_->outbound.end()) it = state_->outbound.try_emplace(std::string(key)).first;
    OutboundQueue& queue = it->second;
    if (queue.overflowed) return;  // the transport is closing it; it was woken already
    // Which envelopes go: not the events of a session the connection no longer follows, nor
    // those its catch-up carried.
    std::vector<bool> kept(envelopes.size(), true);
    std::size_t kept_count = 0;
    std::size_t kept_bytes = 0;
    // The envelopes are mostly of one session: its mark is looked up once for a run of them.
    FollowKey follow{std::string(key), std::string()};
    auto mark = state_->catch_ups.end();
    bool looked_up = false;
    for (std::size_t i = 0; i < envelopes.size(); ++i) {
      if (const auto* event = event_of(envelopes[i])) {
        // Sessions A, A, B, A cost three lookups. `looked_up` forces the first one even for an
        // empty session id, which would otherwise equal the initial `follow.second`. The iterator
        // stays valid because outbound_mutex is held and the loop does not change catch_ups.
        if (!looked_up || follow.second != event->session_id) {
          follow.second = event->session_id;
          mark = state_->catch_ups.find(follow);
          looked_up = true;
        }
        if (mark != state_->catch_ups.end() &&
            (mark->second.stopped ||
             (mark->second.running == 0 && event->seq <= mark->second.through))) {
          kept[i] = false;
          continue;
        }
      }
      ++kept_count;
      kept_bytes += sizes[i];
    }
    // Nothing was added, so there is no reason to wake the transport.
    if (kept_count == 0) return;
    // The batch is judged as a whole: with 98 queued and a limit of 100, three more overflow the
    // queue and not even the first two go in.
    if (queue.count + kept_count > state_->settings.max_queued_envelopes ||
        queue.bytes + kept_bytes > state_->settings.max_queued_bytes) {
      // As in enqueue_measured: the reader resumes from its cursor on a new connection.
      queue.clear();
      queue.overflowed = true;
    } else if (last && kept_count == envelopes.size()) {
      // With nothing filtered out and no further recipient, both vectors change hands without
      // touching single envelopes.
      queue.push_run(OutboundRun{std::move(envelopes), std::move(sizes)});
    } else {
      OutboundRun run;
      run.items.reserve(kept_count);
      run.sizes.reserve(kept_count);
      for (std::size_t i = 0; i < envelopes.size(); ++i) {
        if (!kept[i]) continue;
        run.items.push_back(last ? std::move(envelopes[i]) : envelopes[i]);
        run.sizes.push_back(sizes[i]);
      }
      queue.push_run(std::move(run));
    }
  }
  std::shared_ptr<Waker> waker;
  {
    support::MutexLock lock(state_->waker_mutex);
    waker = state_->waker;
  }
  if (waker) waker->wake(key, session_id);
}

// Hands over what may be sent now, in queue order. Authentication is checked before outbound_mutex
// is taken, so the authorizer does not run under that lock. If the check fails, whatever was
// queued is discarded rather than delivered.
OutboundDrain SessionHub::take_outbound(std::string_view key) {
  const bool authenticated = is_authenticated(key);
  OutboundDrain drain;
  support::MutexLock lock(state_->outbound_mutex);
  auto it = state_->outbound.find(key);
  if (it == state_->outbound.end()) return drain;
  if (!authenticated) {
    state_->outbound.erase(it);
    return drain;
  }
  if (it->second.overflowed) {
    drain.overflowed = true;  // the mark stays: nothing more is queued until release or Hello
    return drain;
  }
  auto& queue = it->second;
  // Sessions whose catch-up is running: their events, and all behind them, wait for its end.
  std::vector<std::string_view> held;
  // An empty session id sorts before all others, so this lands on the connection's first mark, and
  // its marks follow one another.
  auto mark = state_->catch_ups.lower_bound(FollowKey{std::string(key), std::string()});
  for (; mark != state_->catch_ups.end() && mark->first.first == key; ++mark) {
    // The views point at keys inside catch_ups, which stay put while the lock is held.
    if (mark->second.running > 0) held.push_back(mark->first.second);
  }
  auto is_held = [&](const Envelope& envelope) {
    const auto* event = event_of(envelope);
    return event != nullptr && std::find(held.begin(), held.end(), event->session_id) != held.end();
  };
  // The drain's vector is sized once for everything it may take: envelopes are large, and a
  // vector grown run by run would move the first runs again at every growth.
  const bool one_run = queue.runs.size() == 1;
  if (!one_run) drain.envelopes.reserve(queue.count);
  std::deque<OutboundRun> left;
  bool holding = false;
  // If session B is held and a run is A1, B5, A2, then A1 is taken while B5, A2 and all later runs
  // stay. A2 waits although its own session is free, which keeps the order across sessions.
  for (auto& run : queue.runs) {
    if (holding) {
      left.push_back(std::move(run));
      continue;
    }
    std::size_t ready = 0;
    if (held.empty()) {
      ready = run.items.size();
    } else {
      while (ready < run.items.size() && !is_held(run.items[ready])) ++ready;
    }
    // The totals are lowered while run.sizes still lists the envelopes being taken; what stays
    // behind remains counted against the limits.
    for (std::size_t i = 0; i < ready; ++i) queue.bytes -= run.sizes[i];
    queue.count -= ready;
    if (one_run && ready == run.items.size()) {
      drain.envelopes = std::move(run.items);  // the usual drain: the whole run as it is
      continue;
    }
    drain.envelopes.insert(
        drain.envelopes.end(), std::make_move_iterator(run.items.begin()),
        std::make_move_iterator(run.items.begin() + static_cast<std::ptrdiff_t>(ready)));
    if (ready < run.items.size()) {
      holding = true;
      run.items.erase(run.items.begin(), run.items.begin() + static_cast<std::ptrdiff_t>(ready));
      run.sizes.erase(run.sizes.begin(), run.sizes.begin() + static_cast<std::ptrdiff_t>(ready));
      left.push_back(std::move(run));
    }
  }
  queue.runs = std::move(left);
  if (queue.empty()) state_->outbound.erase(it);
  return drain;
}

// Call this before the catch-up reads its events: from here on, new ones wait in the queue.
// Catch-ups of one session may overlap, so they are counted, and only the first of a group resets
// `carried`. It also lifts the stop set by drop_queued_events.
void SessionHub::begin_catch_up(std::string_view key, std::string_view session_id) {
  support::MutexLock lock(state_->outbound_mutex);
  auto& mark = state_->catch_ups[FollowKey{std::string(key), std::string(session_id)}];
  if (mark.running++ == 0) mark.carried = 0;
  mark.stopped = false;
}

// Only the last of several overlapping catch-ups settles the mark. If two end with 40 and 55, in
// either order, `through` becomes 55: event 55 is then skipped as already carried, and 56 goes
// out.
void SessionHub::end_catch_up(std::string_view key, std::string_view session_id,
                              std::uint64_t through) {
  bool left = false;
  {
    support::MutexLock lock(state_->outbound_mutex);
    auto found = state_->catch_ups.find(FollowKey{std::string(key), std::string(session_id)});
    if (found == state_->catch_ups.end() || found->second.running == 0) return;  // released
    CatchUpMark& mark = found->second;
    mark.carried = std::max(mark.carried, through);
    if (--mark.running > 0) return;
    mark.through = mark.carried;
    auto it = state_->outbound.find(key);
    // Nothing is waiting, but the mark set above still filters later events.
    if (it == state_->outbound.end()) return;
    drop_events(it->second, session_id, mark.through);
    left = !it->second.empty();
  }
  // What waited behind the catch-up may be drained now.
  std::shared_ptr<Waker> waker;
  {
    support::MutexLock lock(state_->waker_mutex);
    waker = state_->waker;
  }
  if (left && waker) waker->wake(key, session_id);
}

// Ends delivery of a session's events to this connection. The mark is created if missing and
// outlives the call, so an event that reaches enqueue afterwards is refused as well, until
// begin_catch_up clears it.
void SessionHub::drop_queued_events(std::string_view key, std::string_view session_id) {
  support::MutexLock lock(state_->outbound_mutex);
  auto& mark = state_->catch_ups[FollowKey{std::string(key), std::string(session_id)}];
  if (mark.running > 0) return;  // a new subscription of the session is catching up already
  mark.stopped = true;
  auto it = state_->outbound.find(key);
  if (it == state_->outbound.end()) return;
  drop_events(it->second, session_id);
  // An overflowed queue is empty too, but erasing it would lose the mark that take_outbound has to
  // report.
  if (it->second.empty() && !it->second.overflowed) state_->outbound.erase(it);
}

// The authentication entry goes first, so later enqueue calls are turned away before the streams
// are cleared. A second release finds no entry and does nothing.
void SessionHub::release_connection(std::string_view key) {
  {
    support::MutexLock lock(state_->authenticated_mutex);
    auto it = state_->authenticated.find(key);
    if (it == state_->authenticated.end()) return;
    state_->authenticated.erase(it);
  }
  forget_streams(key);
}

// Unlike release_connection, this keeps the authentication entry and clears only the streams.
void SessionHub::replace_connection(std::string_view key) {
  forget_streams(key);
}

// The three locks are taken one after another, never nested. Erasing the outbound entry also
// clears an overflow, and without its mark a catch-up still running ends quietly in end_catch_up.
void SessionHub::forget_streams(std::string_view key) {
  {
    support::MutexLock lock(state_->subscriptions_mutex);
    state_->subscriptions.remove_connection(key);
  }
  {
    support::MutexLock lock(state_->revisions_mutex);
    auto& revisions = state_->revisions;
    auto it = revisions.lower_bound(RevisionKey{std::string(key), std::string()});
    while (it != revisions.end() && it->first.first == key) it = revisions.erase(it);
  }
  support::MutexLock lock(state_->outbound_mutex);
  auto it = state_->outbound.find(key);
  if (it != state_->outbound.end()) state_->outbound.erase(it);
  auto mark = state_->catch_ups.lower_bound(FollowKey{std::string(key), std::string()});
  while (mark != state_->catch_ups.end() && mark->first.first == key) {
    mark = state_->catch_ups.erase(mark);
  }
}

void SessionHub::set_waker(std::shared_ptr<Waker> waker) {
  // Declared before the lock so that it is destroyed after it: if this was the last reference, the
  // old waker's destructor runs with waker_mutex released.
  std::shared_ptr<Waker> old;
  support::MutexLock lock(state_->waker_mutex);
  old = std::exchange(state_->waker, std::move(waker));
}

bool SessionHub::has_session(std::string_view session_id) {
  support::MutexLock lock(state_->summaries_mutex);
  return state_->summaries.find(session_id) != state_->summaries.end();
}

// An unknown session counts as not expired.
bool SessionHub::is_expired(std::string_view session_id) {
  const std::uint64_t time = now();
  support::MutexLock lock(state_->summaries_mutex);
  auto it = state_->summaries.find(session_id);
  return it != state_->summaries.end() && hub::is_expired(it->second, time);
}

// An unknown session gives no error, the same answer as one the rule accepts; has_session tells
// them apart. The fields are copied so that the rule and the clock run outside the lock.
std::optional<rpc::Error> SessionHub::lifecycle_error(std::string_view session_id) {
  SummaryMeta lifecycle;  // only the two fields the rule reads
  {
    support::MutexLock lock(state_->summaries_mutex);
    auto it = state_->summaries.find(session_id);
    if (it == state_->summaries.end()) return std::nullopt;
    lifecycle.trashed_at = it->second.trashed_at;
    lifecycle.purge_after = it->second.purge_after;
  }
  return hub::lifecycle_error(lifecycle, now());
}

std::string SessionHub::role_for(std::string_view session_id) {
  return std::string(hub::role_for(lifecycle_error(session_id)));
}

}  // namespace agent_protocol_core::multi::hub
