/*
 * Keeps session events, command outcomes and folded history items in memory behind the store
 * interface of the hub. Writes pass through append_locked, which numbers the event, stores it and,
 * for item events, adds a new version of the item; the history methods later read those versions
 * as of a snapshot. Public methods take mutex_, while failure, writable, find and the _locked
 * helpers expect it to be held already. Operations that return a StoreResult first check for an
 * injected failure, so a failing call changes nothing.
 */
#include "agent_protocol_core/multi/hub/testing/memory_event_store.hpp"

#include <algorithm>
#include <charconv>

#include "agent_protocol_core/history/detail.hpp"
#include "agent_protocol_core/history/page.hpp"
#include "agent_protocol_core/history/preview.hpp"
#include "agent_protocol_core/history/records.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace agent_protocol_core::multi::hub::testing {

namespace json = support::json;
using history::HistoryItem;

namespace {

// Yields an empty string both when the member is missing and when it isn't a string, so callers
// can't tell those cases from a member that is really empty.
std::string text_member(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  const auto* s = m ? m->if_string() : nullptr;
  return s ? *s : std::string();
}

// Picks the items that still need attention: a running turn, or an approval or question that is
// pending. The first history page carries these separately, however old they are.
bool is_control_item(const json::Value& item) {
  const std::string kind = text_member(item, "kind");
  const std::string status = text_member(item, "status");
  return (kind == "turn" && status == "running") ||
         ((kind == "approval" || kind == "question") && status == "pending");
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Requires the number to fill the whole text: "12x" stops early and is refused, and a value too
  // large for 64 bits sets ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

void MemoryEventStore::set_trashed(std::string_view session_id, bool trashed) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  // Creates the session when it is unknown, so a test can trash it before any event exists.
  if (it == sessions_.end()) it = sessions_.emplace(std::string(session_id), Session{}).first;
  it->second.trashed = trashed;
}

void MemoryEventStore::delete_permanently(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  if (auto it = sessions_.find(session_id); it != sessions_.end()) sessions_.erase(it);
  // Command keys start with the session id. Dropping them with the session keeps command_events
  // and command_outcome from answering for events that are gone.
  std::erase_if(commands_,
                [&](const auto& entry) { return std::get<0>(entry.first) == session_id; });
  // The id is remembered after the session is erased, because without it the next append would
  // simply create the session anew.
  deleted_.emplace(session_id);
}

void MemoryEventStore::fail(std::string_view operation, std::string message) {
  std::lock_guard lock(mutex_);
  // The key must equal the name of the public method that should fail, such as "append", since
  // those methods look themselves up by __func__. A second call for the same operation replaces
  // the message.
  failures_[std::string(operation)] = std::move(message);
}

void MemoryEventStore::heal() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

std::optional<StoreError> MemoryEventStore::failure(std::string_view operation) const {
  auto it = failures_.find(operation);
  if (it == failures_.end()) return std::nullopt;
  return store_io(it->second);
}

// Returns the reason a write is refused, or nullopt when it may go ahead. An unknown session
// counts as writable, and append_locked then creates it.
std::optional<StoreError> MemoryEventStore::writable(std::string_view session_id) const {
  if (deleted_.contains(session_id)) return store_io("session was permanently deleted");
  const Session* session = find(session_id);
  if (session != nullptr && session->trashed) return store_io("session is in Trash");
  return std::nullopt;
}

// The pointer refers into sessions_, so it may be used only while mutex_ is held and the session
// is not erased.
const MemoryEventStore::Session* MemoryEventStore::find(std::string_view session_id) const {
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? nullptr : &it->second;
}

StoreResult<std::vector<Event>> MemoryEventStore::events_after(std::string_view session_id,
                                                               std::uint64_t after_seq) {
  std::lock_guard lock(mutex_);
  if (auto f = failure(__func__)) return support::unexpected(*f);
  return window_locked(session_id, after_seq, UINT64_MAX);
}

StoreResult<std::vector<Event>> MemoryEventStore::events_window(std::string_view session_id,
                                                                std::uint64_t after_seq,
                                                                std::uint64_t limit) {
  std::lock_guard lock(mutex_);
  if (auto f = failure(__func__)) return support::unexpected(*f);
  return window_locked(session_id, after_seq, limit);
}

std::vector<Event> MemoryEventStore::window_locked(std::string_view session_id,
                                                   std::uint64_t after_seq,
                                                   std::uint64_t limit) const {
  std::vector<Event> events;
  const Session* session = find(session_id);
  if (session == nullptr) return events;
  // Sequence numbers start at 1 without gaps, so the event with seq n sits at index n - 1 and
  // after_seq is itself the index of the first event wanted. With four events and after_seq 2, the
  // loop returns seq 3 and 4. An after_seq at or past the end gives an empty list.
  for (std::uint64_t i = after_seq; i < session->events.size() && events.size() < limit; ++i) {
    events.push_back(session->events[i]);
  }
  return events;
}

StoreResult<std::uint64_t> MemoryEventStore::latest_cursor(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  if (auto f = failure(__func__)) return support::unexpected(*f);
  const Session* session = find(session_id);
  // The event count equals the highest seq, and 0 stands for a session that is unknown or has no
  // events.
  return session == nullptr ? 0 : static_cast<std::uint64_t>(session->events.size());
}

std::vector<Event> MemoryEventStore::command_events_locked(std::string_view session_id,
                                                           std::string_view device_id,
                                                           std::string_view command_id) const {
  auto it = commands_.find(
      CommandKey{std::string(session_id), std::string(device_id), std::string(command_id)});
  if (it == commands_.end()) return {};
  auto seq = parse_decimal(it->second);
  const Session* session = find(session_id);
  // The outcome text is used as a seq, so "3" selects events[2]. Zero is refused before the
  // subtraction, where it would wrap around, and a seq past the end yields no event.
  if (!seq || *seq == 0 || session == nullptr || *seq > session->events.size()) return {};
  return {session->events[*seq - 1]};
}

StoreResult<std::vector<Event>> MemoryEventStore::command_events(std::string_view session_id,
                                                                 std::string_view device_id,
                                                                 std::string_view command_id) {
  std::lock_guard lock(mutex_);
  if (auto f = failure(__func__)) return support::unexpected(*f);
  return command_events_locked(session_id, device_id, command_id);
}

StoreResult<std::optional<std::string>> MemoryEventStore::command_outcome(
    std::string_view session_id, std::string_view device_id, std::string_view command_id) {
  std::lock_guard lock(mutex_);
  if (auto f = failure(__func__)) return support::unexpected(*f);
  auto it = commands_.find(
      CommandKey{std::string(session_id), std::string(device_id), std::string(command_id)});
  // An unknown command is a successful result holding an empty optional, which keeps it apart from
  // a store failure.
  if (it == commands_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

StoreResult<std::optional<SessionAttention>> MemoryEventStore::session_attention(
    std::string_view session_id) {
  std::lock_guard lock(mutex_);
  if (auto f = failure(__func__)) return support::unexpected(*f);
  const Session* session = find(session_id);
  return session == nullptr ? std::optional<SessionAttention>() : session->attention;
}

// Expects the caller to hold mutex_ and to have checked writable(). It never refuses: an unknown
// session is created on the spot.
Event MemoryEventStore::append_locked(std::string_view session_id, std::string_view kind,
                                      std::string payload, std::optional<std::string> command_id) {
  Session& session = sessions_[std::string(session_id)];
  Event event;
  // Taken before the push at the end, so the first event gets seq 1 and, in session "s1", the
  // event id "s1:1".
  event.seq = session.events.size() + 1;
  event.event_id = std::string(session_id) + ":" + std::to_string(event.seq);
  event.kind = std::string(kind);
  event.command_id = std::move(command_id);
  event.payload = std::move(payload);
  event.session_id = std::string(session_id);

  if (event.kind == history::kItemEventKind) {
    json::ParseOptions options;
    options.max_depth = history::kItemPayloadDepth;
    auto item = json::parse(event.payload, options);
    const std::string id = item ? text_member(*item, "id") : std::string();
    // A payload that doesn't parse, isn't an object or has no usable id is still stored as an
    // event, but it leaves no item for the history methods to find.
    if (item && item->is_object() && !id.empty()) {
      Item& record = session.items[id];
      std::optional<json::Value> previous;
      if (record.versions.empty()) {
        // Set only by the item's first version. Later updates keep it, so an item holds its place
        // in history order while its versions move on.
        record.first_seq = event.seq;
      } else {
        previous = record.versions.rbegin()->second;
      }
      // Each version holds the item folded over the one before, not the bare payload, so a reader
      // needs just one version to see the whole state at that seq. Older versions stay for readers
      // with an earlier snapshot.
      record.versions[event.seq] = history::fold_item(std::move(previous), std::move(*item));
    }
  }
  SessionAttention attention = session.attention.value_or(SessionAttention{});
  attention.last_activity_at = clock_();
  attention.latest_attention_seq = event.seq;
  session.attention = attention;
  session.events.push_back(event);
  return event;
}

StoreResult<AppliedCommand> MemoryEventStore::apply_event_command(std::string_view session_id,
                                                                  std::string_view device_id,
                                                                  std::string_view command_id,
                                                                  std::string_view event_kind,
                                                                  std::string payload) {
  std::lock_guard lock(mutex_);
  if (auto f = failure(__func__)) return support::unexpected(*f);
  // Checked before the duplicate lookup, so repeating an applied command on a trashed session
  // gives an error and not AlreadyApplied.
  if (auto refusal = writable(session_id)) return support::unexpected(*refusal);
  CommandKey key{std::string(session_id), std::string(device_id), std::string(command_id)};
  if (commands_.contains(key)) return AppliedCommand(AlreadyApplied{});
  Event event = append_locked(session_id, event_kind, std::move(payload), std::string(command_id));
  // Recorded after the append because the outcome is the seq of the new event, which
  // command_events_locked later turns back into that event.
  commands_[std::move(key)] = std::to_string(event.seq);
  return AppliedCommand(std::move(event));
}

StoreResult<Event> MemoryEventStore::append(std::string_view session_id,
                                            std::string_view event_kind, std::string payload,
                                            std::optional<std::string> command_id) {
  std::lock_guard lock(mutex_);
  if (auto f = failure(__func__)) return support::unexpected(*f);
  if (auto refusal = writable(session_id)) return support::unexpected(*refusal);
  return append_locked(session_id, event_kind, std::move(payload), std::move(command_id));
}

StoreResult<Event> MemoryEventStore::history_event(Event event) {
  std::lock_guard lock(mutex_);
  if (auto f = failure(__func__)) return support::unexpected(*f);
  // Events that aren't items have no stored versions and are previewed from their own payload.
  if (event.kind != history::kItemEventKind) return history::preview_event(std::move(event));

  json::ParseOptions options;
  options.max_depth = history::kItemPayloadDepth;
  auto payload = json::parse(event.payload, options);
  if (!payload) return support::unexpected(store_io(payload.error().message()));
  const std::string id = text_member(*payload, "id");
  const Session* session = find(event.session_id);
  const Item* item = nullptr;
  if (session != nullptr) {
    auto it = session->items.find(id);
    if (it != session->items.end()) item = &it->second;
  }
  // Looks for the version made by exactly this event. Without an item there is no map to search,
  // so the iterator stays default constructed, and the null test below must come first to keep it
  // from being compared.
  const auto version = item ? item->versions.find(event.seq)
                            : std::map<std::uint64_t, json::Value>::const_iterator();
  if (item == nullptr || version == item->versions.end()) {
    return support::unexpected(store_io("no stored item version for the event"));
  }
  // The preview is built from the folded version, so the returned payload can show more than the
  // update the event itself carried.
  HistoryItem preview = history::preview(item->first_seq, event.seq, version->second);
  preview.item["historyFirstSeq"] = json::Value(item->first_seq);
  preview.item["historyDetailAvailable"] = json::Value(preview.detail_available);
  event.payload = json::to_text(preview.item);
  return event;
}

StoreResult<history::HistoryPage> MemoryEventStore::history_page(
    const history::HistoryRequest& request) {
  std::lock_guard lock(mutex_);
  if (auto f = failure(__func__)) return support::unexpected(*f);
  const Session* session = find(request.session_id);
  // A session without events has highest 0, so a cursor with a snapshot above 0 is refused for it.
  const std::uint64_t highest = session ? session->events.size() : 0;

  std::uint64_t snapshot = highest;
  std::uint64_t bound = history::kFirstPageBound;
  std::size_t turn_limit = history::kFirstPageTurnLimit;
  std::vector<HistoryItem> control;
  if (request.before) {
    const auto& cursor = *request.before;
    // A snapshot beyond the newest event can't have come from this session's present state. The
    // checks also tie the cursor to the requested session.
    if (cursor.session_id != request.session_id || cursor.before_seq < 1 ||
        cursor.snapshot_seq > highest) {
      return support::unexpected(store_io("invalid history cursor"));
    }
    snapshot = cursor.snapshot_seq;
    bound = cursor.before_seq;
    turn_limit = history::kCursorPageTurnLimit;
  } else if (session != nullptr) {
    // Control items are gathered only for the first page, at their newest version and oldest
    // first. Each item receives a version in the same append that creates it, so rbegin() has
    // something to read.
    std::vector<std::pair<std::uint64_t, const Item*>> current;
    for (const auto& [id, item] : session->items) {
      if (is_control_item(item.versions.rbegin()->second))
        current.emplace_back(item.first_seq, &item);
    }
    std::sort(current.begin(), current.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [first_seq, item] : current) {
      const auto& [seq, version] = *item->versions.rbegin();
      control.push_back(history::preview(first_seq, seq, version));
    }
  }

  std::vector<HistoryItem> rows;
  if (session != nullptr) {
    std::vector<std::pair<std::uint64_t, const Item*>> eligible;
    for (const auto& [id, item] : session->items) {
      // The bound is exclusive: with before_seq 40, an item that started at 39 is eligible and one
      // that started at 40 is not.
      if (item.first_seq < bound) eligible.emplace_back(item.first_seq, &item);
    }
    // Newest first, so that the cap on candidate rows cuts off the oldest items.
    std::sort(eligible.begin(), eligible.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [first_seq, item] : eligible) {
      if (rows.size() == history::kCandidateRows) break;
      // Finds the newest version at or before the snapshot by stepping back from the first one
      // after it. With versions at 3 and 7 and snapshot 5, upper_bound gives 7 and the step back
      // gives 3.
      auto version = item->versions.upper_bound(snapshot);
      if (version == item->versions.begin()) continue;  // no version at or before the snapshot
      --version;
      rows.push_back(history::preview(first_seq, version->first, version->second));
    }
  }
  auto page = history::page_from_rows(request.session_id, snapshot, bound, std::move(rows),
                                      std::move(control), turn_limit);
  if (!page) return support::unexpected(store_io(page.error()));
  return std::move(*page);
}

StoreResult<history::DetailChunk> MemoryEventStore::history_detail(
    const history::DetailRequest& request) {
  std::lock_guard lock(mutex_);
  if (auto f = failure(__func__)) return support::unexpected(*f);
  const Session* session = find(request.session_id);
  const Item* item = nullptr;
  if (session != nullptr) {
    auto it = session->items.find(request.item_id);
    if (it != session->items.end()) item = &it->second;
  }
  auto version = item ? item->versions.upper_bound(request.snapshot_seq)
                      : std::map<std::uint64_t, json::Value>::const_iterator();
  // An unknown session, an unknown item and a snapshot older than the item's first version all end
  // in the same error. Past this check, stepping back one version is valid.
  if (item == nullptr || version == item->versions.begin()) {
    return support::unexpected(store_io("history item not found"));
  }
  --version;
  auto chunk = history::detail_chunk(request, version->second);
  if (!chunk) return support::unexpected(store_io(chunk.error()));
  return std::move(*chunk);
}

}  // namespace agent_protocol_core::multi::hub::testing
