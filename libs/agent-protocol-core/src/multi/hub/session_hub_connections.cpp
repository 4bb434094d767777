// Construction, the authentication check, the outbound queues and the session lookups.
#include <algorithm>

#include "agent_protocol_contracts/rpc/message.hpp"
#include "hub_state.hpp"

namespace agent_protocol_core::multi::hub {

namespace rpc = agent_protocol_contracts::rpc;

namespace {

const CatchUpMark* find_mark(const StringMap<ConnectionCatchUps>& marks, std::string_view key,
                             std::string_view session_id) {
  auto connection = marks.find(key);
  if (connection == marks.end()) return nullptr;
  auto mark = connection->second.sessions.find(session_id);
  return mark == connection->second.sessions.end() ? nullptr : &mark->second;
}

// Under the outbound lock: queues the envelope (copied or moved in) for an authenticated
// connection, unless its catch-up marks turn it away or its queue overflowed before. True when
// the transport is to be woken: the envelope was queued, or the queue overflowed just now.
template <typename E>
bool place(StringMap<OutboundQueue>& outbound, const StringMap<ConnectionCatchUps>& catch_ups,
           const HubSettings& settings, std::string_view key, E&& envelope, std::size_t bytes) {
  if (const auto* event = event_of(envelope)) {
    const auto* mark = find_mark(catch_ups, key, event->session_id);
    if (mark != nullptr && mark->turns_away(event->seq)) {
      return false;  // no longer followed, or the connection's catch-up carried it
    }
  }
  auto it = outbound.find(key);
  if (it == outbound.end()) it = outbound.try_emplace(std::string(key)).first;
  OutboundQueue& queue = it->second;
  if (queue.overflowed) return false;  // the transport is closing it; it was woken already
  if (queue.items.size() + 1 > settings.max_queued_envelopes ||
      queue.bytes + bytes > settings.max_queued_bytes) {
    // A reader this far behind cannot catch up from the queue: drop it, and let the device
    // resume from its cursor on a new connection.
    queue.clear();
    queue.overflowed = true;
  } else {
    queue.items.push_back(std::forward<E>(envelope));
    queue.bytes += bytes;
  }
  return true;
}

}  // namespace

SessionHub::SessionHub(std::shared_ptr<EventStore> store, std::vector<Capability> capabilities,
                       std::shared_ptr<ConnectionAuthorizer> authorizer, HubSettings settings)
    : state_(std::make_unique<State>(std::move(store), std::move(capabilities),
                                     std::move(authorizer), std::move(settings))) {}

SessionHub::~SessionHub() = default;

SessionRegistry& SessionHub::registry() {
  return state_->registry;
}

std::uint64_t SessionHub::now() const {
  return state_->settings.clock();
}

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

bool SessionHub::matches_credential(std::string_view key, std::string_view token) {
  auto credential = state_->authorizer->authorize(key, token);
  if (!credential || !state_->authorizer->is_current(*credential)) return false;
  support::MutexLock lock(state_->authenticated_mutex);
  auto it = state_->authenticated.find(key);
  return it != state_->authenticated.end() && it->second == *credential;
}

void SessionHub::enqueue(std::string_view key, std::string_view session_id, Envelope envelope) {
  const std::size_t bytes = rpc::encoded_length(envelope);
  enqueue_measured(key, session_id, std::move(envelope), bytes);
}

void SessionHub::enqueue_measured(std::string_view key, std::string_view session_id,
                                  Envelope envelope, std::size_t bytes) {
  if (!is_authenticated(key)) return;
  {
    support::MutexLock lock(state_->outbound_mutex);
    if (!place(state_->outbound, state_->catch_ups, state_->settings, key, std::move(envelope),
               bytes)) {
      return;
    }
  }
  if (auto waker = current_waker()) waker->wake(key, session_id);
}

void SessionHub::fan_out(const std::vector<std::string>& keys, std::string_view session_id,
                         const Envelope& envelope) {
  if (keys.empty()) return;
  // Every copy has the same size: measure once. The authorizer is asked with no lock held, then
  // one hold of the outbound lock places every copy, and the waker is looked up once.
  const std::size_t bytes = rpc::encoded_length(envelope);
  std::vector<std::string_view> woken;
  woken.reserve(keys.size());
  for (const auto& key : keys) {
    if (is_authenticated(key)) woken.push_back(key);
  }
  {
    support::MutexLock lock(state_->outbound_mutex);
    std::erase_if(woken, [&](std::string_view key) SUPPORT_REQUIRES(state_->outbound_mutex) {
      return !place(state_->outbound, state_->catch_ups, state_->settings, key, envelope, bytes);
    });
  }
  const auto waker = current_waker();
  if (!waker) return;
  for (const auto key : woken) waker->wake(key, session_id);
}

std::shared_ptr<Waker> SessionHub::current_waker() {
  support::MutexLock lock(state_->waker_mutex);
  return state_->waker;
}

void SessionHub::enqueue_measured_all(std::string_view key, std::string_view session_id,
                                      std::vector<Envelope>& envelopes,
                                      const std::vector<std::size_t>& sizes, bool last) {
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
    std::string_view marked_session;
    const CatchUpMark* mark = nullptr;
    bool looked_up = false;
    for (std::size_t i = 0; i < envelopes.size(); ++i) {
      if (const auto* event = event_of(envelopes[i])) {
        if (!looked_up || marked_session != event->session_id) {
          marked_session = event->session_id;
          mark = find_mark(state_->catch_ups, key, marked_session);
          looked_up = true;
        }
        if (mark != nullptr && mark->turns_away(event->seq)) {
          kept[i] = false;
          continue;
        }
      }
      ++kept_count;
      kept_bytes += sizes[i];
    }
    if (kept_count == 0) return;
    if (queue.items.size() + kept_count > state_->settings.max_queued_envelopes ||
        queue.bytes + kept_bytes > state_->settings.max_queued_bytes) {
      // As in enqueue_measured: the reader resumes from its cursor on a new connection.
      queue.clear();
      queue.overflowed = true;
    } else if (last && kept_count == envelopes.size()) {
      queue.append(std::move(envelopes), kept_bytes);
    } else {
      queue.items.reserve(queue.items.size() + kept_count);
      for (std::size_t i = 0; i < envelopes.size(); ++i) {
        if (!kept[i]) continue;
        queue.items.push_back(last ? std::move(envelopes[i]) : envelopes[i]);
      }
      queue.bytes += kept_bytes;
    }
  }
  if (auto waker = current_waker()) waker->wake(key, session_id);
}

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
  std::size_t ready = queue.items.size();
  auto marks =
      state_->catch_ups_running == 0 ? state_->catch_ups.end() : state_->catch_ups.find(key);
  if (marks != state_->catch_ups.end() && marks->second.running > 0) {
    const auto& sessions = marks->second.sessions;
    auto held = [&](const Envelope& envelope) {
      const auto* event = event_of(envelope);
      if (event == nullptr) return false;
      auto mark = sessions.find(event->session_id);
      return mark != sessions.end() && mark->second.running > 0;
    };
    ready = static_cast<std::size_t>(std::find_if(queue.items.begin(), queue.items.end(), held) -
                                     queue.items.begin());
  }
  drain.envelopes = queue.take_front(ready);
  return drain;
}

void SessionHub::begin_catch_up(std::string_view key, std::string_view session_id) {
  support::MutexLock lock(state_->outbound_mutex);
  auto& marks = state_->catch_ups[std::string(key)];
  auto& mark = marks.sessions[std::string(session_id)];
  if (mark.running++ == 0) {
    mark.carried = 0;
    ++marks.running;
    ++state_->catch_ups_running;
  }
  mark.stopped = false;
}

void SessionHub::end_catch_up(std::string_view key, std::string_view session_id,
                              std::uint64_t through) {
  bool left = false;
  {
    support::MutexLock lock(state_->outbound_mutex);
    auto marks = state_->catch_ups.find(key);
    if (marks == state_->catch_ups.end()) return;  // released
    auto found = marks->second.sessions.find(session_id);
    if (found == marks->second.sessions.end() || found->second.running == 0) return;
    CatchUpMark& mark = found->second;
    mark.carried = std::max(mark.carried, through);
    if (--mark.running > 0) return;
    --marks->second.running;
    --state_->catch_ups_running;
    mark.through = mark.carried;
    auto it = state_->outbound.find(key);
    if (it == state_->outbound.end()) return;
    it->second.drop_events(session_id, mark.through);
    left = !it->second.empty();
  }
  // What waited behind the catch-up may be drained now.
  if (!left) return;
  if (auto waker = current_waker()) waker->wake(key, session_id);
}

void SessionHub::drop_queued_events(std::string_view key, std::string_view session_id) {
  support::MutexLock lock(state_->outbound_mutex);
  auto& mark = state_->catch_ups[std::string(key)].sessions[std::string(session_id)];
  if (mark.running > 0) return;  // a new subscription of the session is catching up already
  mark.stopped = true;
  auto it = state_->outbound.find(key);
  if (it == state_->outbound.end()) return;
  it->second.drop_events(session_id);
  if (it->second.empty() && !it->second.overflowed) state_->outbound.erase(it);
}

void SessionHub::release_connection(std::string_view key) {
  {
    support::MutexLock lock(state_->authenticated_mutex);
    auto it = state_->authenticated.find(key);
    if (it == state_->authenticated.end()) return;
    state_->authenticated.erase(it);
  }
  forget_streams(key);
}

void SessionHub::replace_connection(std::string_view key) {
  forget_streams(key);
}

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
  auto marks = state_->catch_ups.find(key);
  if (marks != state_->catch_ups.end()) {
    state_->catch_ups_running -= marks->second.running;
    state_->catch_ups.erase(marks);
  }
}

void SessionHub::set_waker(std::shared_ptr<Waker> waker) {
  std::shared_ptr<Waker> old;
  support::MutexLock lock(state_->waker_mutex);
  old = std::exchange(state_->waker, std::move(waker));
}

bool SessionHub::has_session(std::string_view session_id) {
  support::MutexLock lock(state_->summaries_mutex);
  return state_->summaries.find(session_id) != state_->summaries.end();
}

bool SessionHub::is_expired(std::string_view session_id) {
  const std::uint64_t time = now();
  support::MutexLock lock(state_->summaries_mutex);
  auto it = state_->summaries.find(session_id);
  return it != state_->summaries.end() && hub::is_expired(it->second, time);
}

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
