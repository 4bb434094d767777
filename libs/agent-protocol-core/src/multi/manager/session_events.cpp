// Event sequencing: the events of each subscribed session reach the caller in order, held back
// ahead of a gap until it closes, with one replay signal when the gap cannot close by itself.
#include <algorithm>
#include <utility>

#include "agent_protocol_core/multi/manager/session_manager.hpp"

namespace agent_protocol_core::multi::manager {

namespace me = manager_event;

// Takes in a replayed batch. The batch's cursor only raises the latest known sequence; the view's
// own cursor stays put. With the view at 5, a batch cursor of 9 and events 6 and 7, both go in
// order, 8 is then missing, and the result asks for a replay from 5.
ManagerEvent SessionManager::on_events_resume(const std::string& session_id, std::uint64_t cursor,
                                              std::vector<rpc::Event> events,
                                              std::optional<std::string> role) {
  const std::uint64_t c = views_[session_id].cursor;
  raise_latest_seen(session_id, cursor);
  // The outstanding request counts as answered, so a gap that remains can trigger a new one below.
  replay_requested_.erase(session_id);

  Events& in_order = in_order_[session_id];
  Events& buffered = buffered_[session_id];
  for (rpc::Event& event : events) {
    if (event.session_id != session_id || event.seq <= c) continue;
    if (in_order.contains(event.seq)) {
      // A replay is requested from the view's cursor, so it can bring back events already held in
      // order; the held copy stays and is marked released.
      released_.emplace(session_id, event.seq);
      continue;
    }
    const std::uint64_t seq = event.seq;
    buffered.try_emplace(seq, std::move(event));  // an event buffered already keeps its copy
  }
  // Promotion comes before the cap, so events that close the gap leave the buffer before the
  // farthest ones are dropped.
  promote_buffered(session_id);
  cap_buffered(session_id);
  if (role) roles_.insert_or_assign(session_id, std::move(*role));
  if (request_replay_if_needed(session_id)) return me::ReplayRequired{session_id, c};
  return me::Transcript{session_id};
}

ManagerEvent SessionManager::on_event(rpc::Event event) {
  const std::string& s = event.session_id;
  auto view = views_.find(s);
  if (view == views_.end()) return me::Ignored{};
  const std::uint64_t c = view->second.cursor;
  if (event.seq <= c) return me::Ignored{};
  auto held = [&](const ById<Events>& events) {
    auto found = events.find(s);
    return found != events.end() && found->second.contains(event.seq);
  };
  if (held(in_order_) || held(buffered_)) return me::Ignored{};

  raise_latest_seen(s, event.seq);
  Events& in_order = in_order_[s];
  if (in_order.empty() && event.seq == c + 1) {
    // The next expected event goes straight to the caller, while a copy stays in order until it is
    // acknowledged.
    in_order.emplace(event.seq, event);
    released_.emplace(s, event.seq);
    return me::Event{std::move(event)};
  }
  // s refers into event, which is moved from below, so the id needs its own copy first.
  const std::string session_id = s;
  const std::uint64_t seq = event.seq;
  buffered_[session_id].emplace(seq, std::move(event));
  promote_buffered(session_id);
  cap_buffered(session_id);
  if (request_replay_if_needed(session_id)) return me::ReplayRequired{session_id, c};
  return me::Ignored{};
}

void SessionManager::promote_buffered(std::string_view session_id) {
  auto view = views_.find(session_id);
  const std::uint64_t n = (view == views_.end() ? 0 : view->second.cursor) + 1;
  std::string s(session_id);
  Events& in_order = in_order_[s];
  Events& buffered = buffered_[s];
  while (true) {
    // Events in order run without a gap from cursor + 1, so their count gives the next sequence:
    // with the cursor at 5 and events 6 and 7 held, k is 8.
    const std::uint64_t k = n + in_order.size();
    auto next = buffered.find(k);
    if (next == buffered.end()) return;
    in_order.insert_or_assign(k, std::move(next->second));
    buffered.erase(next);
    released_.emplace(s, k);
  }
}

// Tests whether the next expected event is missing though known to exist. With the cursor at 5,
// event 6 in order and 9 buffered, the next is 7; it is not held and 9 has been seen, so a replay
// is needed.
bool SessionManager::request_replay_if_needed(std::string_view session_id) {
  if (replay_requested_.contains(session_id)) return false;
  auto view = views_.find(session_id);
  const std::uint64_t c = view == views_.end() ? 0 : view->second.cursor;
  auto in_order = in_order_.find(session_id);
  auto buffered = buffered_.find(session_id);
  const std::uint64_t r = in_order == in_order_.end() ? 0 : in_order->second.size();
  const std::uint64_t n = c + r + 1;
  auto latest = latest_seen_.find(session_id);
  // With nothing recorded the cursor stands in, which is below n, so no replay is asked for.
  const std::uint64_t l = latest == latest_seen_.end() ? c : latest->second;
  if (in_order != in_order_.end() && in_order->second.contains(n)) return false;
  if (buffered != buffered_.end() && buffered->second.contains(n)) return false;
  if (l < n) return false;  // the expected event is not known to exist yet
  // The mark holds back repeat requests while more events arrive ahead of the same gap.
  replay_requested_.emplace(session_id);
  return true;
}

// An agent can open a gap of any size; holding everything ahead of it would let it fill the
// client's memory. The events farthest ahead are let go and the replay brings them again; they
// stay known to exist, so the gap test asks for that replay.
void SessionManager::cap_buffered(const std::string& session_id) {
  auto buffered = buffered_.find(session_id);
  if (buffered == buffered_.end()) return;
  Events& events = buffered->second;
  while (events.size() > settings_.max_buffered_events) {
    auto last = std::prev(events.end());
    // Events from a resumed batch are not recorded one by one, so a sequence beyond the batch's
    // cursor would otherwise be forgotten with its event.
    raise_latest_seen(session_id, last->first);
    events.erase(last);
  }
}

void SessionManager::raise_latest_seen(const std::string& session_id, std::uint64_t seq) {
  auto [latest, inserted] = latest_seen_.try_emplace(session_id, seq);
  // A late, lower sequence must not pull the mark back.
  if (!inserted) latest->second = std::max(latest->second, seq);
}

// Entries sort by session and then sequence, so one session's entries up to and including up_to
// form a contiguous range.
void SessionManager::drop_released(const std::string& session_id, std::uint64_t up_to) {
  auto first = released_.lower_bound(std::pair<std::string, std::uint64_t>(session_id, 0));
  auto last = released_.upper_bound(std::pair<std::string, std::uint64_t>(session_id, up_to));
  released_.erase(first, last);
}

std::vector<rpc::Event> SessionManager::take_in_order(std::string_view session_id) {
  std::vector<rpc::Event> taken;
  auto in_order = in_order_.find(session_id);
  if (in_order == in_order_.end() || in_order->second.empty()) return taken;
  const std::uint64_t last = in_order->second.rbegin()->first;
  taken.reserve(in_order->second.size());
  for (auto& entry : in_order->second) taken.push_back(std::move(entry.second));
  // Acknowledging erases the moved-from entries and advances the cursor, so the next expected
  // event follows the last one taken.
  acknowledge(session_id, last);
  return taken;
}

// Moves the cursor to the last held event at or below seq, not to seq itself: with 6 and 7 in
// order, acknowledging 9 sets it to 7 and returns 2, while acknowledging 5 changes nothing and
// returns 0.
std::size_t SessionManager::acknowledge(std::string_view session_id, std::uint64_t seq) {
  auto in_order = in_order_.find(session_id);
  if (in_order == in_order_.end()) return 0;
  Events& events = in_order->second;
  auto end = events.upper_bound(seq);
  if (end == events.begin()) return 0;
  const std::uint64_t last = std::prev(end)->first;
  const std::size_t count = static_cast<std::size_t>(std::distance(events.begin(), end));
  events.erase(events.begin(), end);
  const std::string s(session_id);
  views_[s].cursor = last;
  drop_released(s, last);
  return count;
}

const TranscriptView* SessionManager::view(std::string_view session_id) const {
  auto found = views_.find(session_id);
  return found == views_.end() ? nullptr : &found->second;
}
const SessionManager::Events* SessionManager::in_order(std::string_view session_id) const {
  auto found = in_order_.find(session_id);
  return found == in_order_.end() ? nullptr : &found->second;
}
const SessionManager::Events* SessionManager::buffered(std::string_view session_id) const {
  auto found = buffered_.find(session_id);
  return found == buffered_.end() ? nullptr : &found->second;
}
bool SessionManager::is_released(std::string_view session_id, std::uint64_t seq) const {
  return released_.contains(std::pair<std::string, std::uint64_t>(session_id, seq));
}
std::optional<std::uint64_t> SessionManager::latest_seen(std::string_view session_id) const {
  auto found = latest_seen_.find(session_id);
  // No value means nothing has been recorded for the session, which differs from a recorded 0.
  if (found == latest_seen_.end()) return std::nullopt;
  return found->second;
}
bool SessionManager::replay_requested(std::string_view session_id) const {
  return replay_requested_.contains(session_id);
}

}  // namespace agent_protocol_core::multi::manager
