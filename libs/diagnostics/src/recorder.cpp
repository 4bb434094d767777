/*
 * Keeps a bounded in-memory record of events, sessions, pending operations and approvals, and
 * targets behind a mutex that the recording and query calls only try to take. A write that finds
 * it busy is counted and lost, while a query reports that it got nothing. Results arrive without
 * the mutex: a handle's atomic cell takes the outcome, and the next call that gets the lock turns
 * it into a completion event and removes the pending record. Identifiers are checked before
 * locking.
 */
#include "diagnostics/recorder.hpp"

#include <deque>
#include <limits>
#include <map>
#include <string>

#include "diagnostics/identifier.hpp"
#include "diagnostics/outcome.hpp"
#include "diagnostics/timestamp.hpp"

namespace diagnostics {

using Clock = std::chrono::steady_clock;

namespace detail {

// The steady-clock time measures age and duration, so changes to the wall clock cannot distort
// them. The cells are shared with the handle, which lets a result be set while the map is locked
// or after the entry has been erased.
struct TimedOperation {
  OperationRecord record;
  Clock::time_point opened;
  std::shared_ptr<OperationCells> cells;
};

// Built like TimedOperation, but its readers load only an outcome from the cell, since an approval
// has no intermediate state to follow.
struct TimedApproval {
  ApprovalRecord record;
  Clock::time_point opened;
  std::shared_ptr<ApprovalCell> cell;
};

// Everything behind the one mutex. Maps are keyed by text and so list in byte-wise order.
struct RecorderState {
  // Ring in ascending sequence order: push_event appends at the back and evicts from the front,
  // and Recorder::events relies on that to index by sequence number.
  std::deque<Event> events;
  std::map<std::string, SessionRecord, std::less<>> sessions;
  // Keyed by diagnostic id, not request id, so two operations with the same request id stay
  // separate entries.
  std::map<std::string, TimedOperation, std::less<>> operations;
  std::map<std::string, TimedApproval, std::less<>> approvals;
  std::map<std::string, TargetRecord, std::less<>> targets;
  std::map<std::string, std::string, std::less<>>
      provider_sessions;  // provider session id -> session id
  // Counts evicted events as well as new records refused because a collection was full. Writes
  // lost to a busy lock are counted in skipped_writes instead.
  std::uint64_t dropped = 0;
};

// The atomics sit outside the guarded state. Of these, skipped_writes has to, because it is raised
// exactly when the mutex could not be taken.
struct Inner {
  // A leaf lock (support/lock_order.hpp), only ever tried: no caller of the recorder waits.
  support::Mutex mutex;
  RecorderState state SUPPORT_GUARDED_BY(mutex);
  std::atomic<std::uint64_t> skipped_writes{0};
  // Both numbering counters advance only under the mutex, so sequence numbers follow ring
  // order and diagnostic ids are drawn only for records that are stored.
  std::atomic<std::uint64_t> next_seq{1};
  // Shared by operations and approvals, so a diagnostic id is unique across both maps.
  std::atomic<std::uint64_t> next_diagnostic{1};
  const Clock::time_point started = Clock::now();
};

}  // namespace detail

namespace {

using detail::Inner;
using detail::RecorderState;
using detail::TimedApproval;
using detail::TimedOperation;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Subtracting b from the maximum cannot wrap, whereas testing a + b afterwards could. With a at
// the maximum and b = 1 the result stays at the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMaxU64 - b ? kMaxU64 : a + b;
}

// Rounds down, so 1,999,999 ns gives 1. Zero and negative spans return early because the cast to
// unsigned would turn a negative count into a huge one.
std::uint64_t whole_millis(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(elapsed.count()) / 1000000;
}

std::uint64_t millis_since(Clock::time_point from, Clock::time_point now) {
  return whole_millis(now - from);
}

// Absent text stays absent, and present text gets whatever safe_identifier makes of it. Used for
// optional fields, while required identifiers are tested with is_safe_identifier and end the call
// when they fail.
std::optional<std::string> through_rule(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return safe_identifier(*text);
}

// Called with the state lock held.
void count_dropped(RecorderState& state) {
  state.dropped = saturating_add(state.dropped, 1);
}

// The caller has filled the event's members except `seq` and `at`.
void push_event(Inner& inner, Event event) SUPPORT_REQUIRES(inner.mutex) {
  event.seq = inner.next_seq.fetch_add(1, std::memory_order_relaxed);
  auto& ring = inner.state.events;
  // Evicting before appending keeps the ring within kEventCapacity. A full ring holding 1 to N
  // holds 2 to N + 1 after the next push, still without a gap.
  if (ring.size() >= kEventCapacity) {
    ring.pop_front();
    count_dropped(inner.state);
  }
  event.at = utc_timestamp_now();
  ring.push_back(std::move(event));
}

// Removes every operation and approval whose result was set and records its completion event,
// timed at this collection.
void reap_terminal_records(Inner& inner) SUPPORT_REQUIRES(inner.mutex) {
  // One reading serves the whole pass, so everything collected together is timed against the same
  // instant.
  const auto now = Clock::now();
  auto& operations = inner.state.operations;
  // Visits entries in byte-wise key order, so events from one pass are not in order of completion:
  // "diagnostic-10" comes before "diagnostic-2". The iterator advances by ++ or by erase, never
  // both.
  for (auto it = operations.begin(); it != operations.end();) {
    const auto outcome =
        TerminalOutcome::decode(it->second.cells->outcome.load(std::memory_order_acquire));
    // An empty decode means that no valid result is set yet, so the entry stays pending.
    if (!outcome) {
      ++it;
      continue;
    }
    OperationRecord& record = it->second.record;
    Event event;
    event.kind = outcome->kind;
    // The strings are moved out because the record is about to be erased. Everything taken from
    // the entry, including the opening time, must be read before the erase, which leaves the
    // reference dangling.
    event.session_id = std::move(record.session_id);
    event.turn_id = std::move(record.turn_id);
    event.request_id = std::move(record.request_id);
    event.diagnostic_id = std::move(record.diagnostic_id);
    event.parent_request_id = std::move(record.parent_request_id);
    event.state = outcome->state;
    event.failure_code = outcome->failure_code;
    event.duration_ms = millis_since(it->second.opened, now);
    it = operations.erase(it);
    push_event(inner, std::move(event));
  }
  auto& approvals = inner.state.approvals;
  for (auto it = approvals.begin(); it != approvals.end();) {
    const auto outcome =
        TerminalOutcome::decode(it->second.cell->outcome.load(std::memory_order_acquire));
    if (!outcome) {
      ++it;
      continue;
    }
    ApprovalRecord& record = it->second.record;
    Event event;
    event.kind = outcome->kind;
    event.session_id = std::move(record.session_id);
    event.turn_id = std::move(record.turn_id);
    // An event has no approval field, so the approval id travels as the request id, as it does in
    // the event from approval_requested.
    event.request_id = std::move(record.approval_id);
    event.diagnostic_id = std::move(record.diagnostic_id);
    event.state = outcome->state;
    event.failure_code = outcome->failure_code;
    event.duration_ms = millis_since(it->second.opened, now);
    it = approvals.erase(it);
    push_event(inner, std::move(event));
  }
}

// Takes the state lock without waiting and collects terminal results; false when it is busy.
// On true the caller holds the lock and adopts it into a MutexLock.
bool try_state(Inner& inner) SUPPORT_TRY_ACQUIRE(true, inner.mutex) {
  if (!inner.mutex.try_lock()) return false;
  // Collecting on each successful lock means that queries see finished work as events rather than
  // pending records, and that those completions are numbered before any event the caller then
  // adds.
  reap_terminal_records(inner);
  return true;
}

// Safe to call without the mutex, which is the usual case: the caller has just failed to get it.
// Relaxed order is enough for a plain tally that publishes no other data.
void count_skipped(Inner& inner) {
  inner.skipped_writes.fetch_add(1, std::memory_order_relaxed);
}

// Returns a copy with the live state and age filled in and leaves the stored record as it was at
// the start.
OperationRecord operation_with_age(const TimedOperation& stored, Clock::time_point now) {
  OperationRecord view = stored.record;
  const std::uint8_t current = stored.cells->current_state.load(std::memory_order_relaxed);
  // A byte beyond the last known state is ignored and the copy keeps its recorded state, so no
  // invalid enum value gets out.
  if (current <= kLastState) view.state = static_cast<State>(current);
  view.age_ms = millis_since(stored.opened, now);
  return view;
}

ApprovalRecord approval_with_age(const TimedApproval& stored, Clock::time_point now) {
  ApprovalRecord view = stored.record;
  view.age_ms = millis_since(stored.opened, now);
  return view;
}

// An absent filter matches every record.
bool matches(const std::optional<std::string>& filter, const std::string& session_id) {
  return !filter || *filter == session_id;
}

// The counts cover the whole recorder and ignore any session filter. Evictions, refused records
// and skipped writes are merged into a single dropped_events figure.
RecorderStats stats_of(const Inner& inner) SUPPORT_REQUIRES(inner.mutex) {
  RecorderStats stats;
  stats.event_occupancy = inner.state.events.size();
  stats.dropped_events =
      saturating_add(inner.skipped_writes.load(std::memory_order_relaxed), inner.state.dropped);
  stats.session_count = inner.state.sessions.size();
  stats.pending_operation_count = inner.state.operations.size();
  stats.pending_approval_count = inner.state.approvals.size();
  return stats;
}

// Callers draw an id only after the capacity check has passed, so a refused record does not use up
// a number.
std::string next_diagnostic_id(Inner& inner) {
  return "diagnostic-" +
         std::to_string(inner.next_diagnostic.fetch_add(1, std::memory_order_relaxed));
}

// A base URL on 127.0.0.1 or ::1: the prefix alone would also admit "http://127.0.0.1:1@host/",
// whose host is not loopback at all, and query strings that could carry anything, so the
// prefix must be followed by a port and at most a plain path.
bool is_loopback_base_url(std::string_view url) {
  if (url.empty() || url.size() > kMaxIdentifierBytes) return false;
  std::string_view rest;
  // If neither prefix matches, rest stays empty, so the port is empty too and the URL is refused
  // below.
  for (std::string_view prefix : {"http://127.0.0.1:", "http://[::1]:"}) {
    if (url.starts_with(prefix)) rest = url.substr(prefix.size());
  }
  const std::size_t digits = rest.find_first_not_of("0123456789");
  const std::string_view port = rest.substr(0, digits);
  // A remainder made up only of digits has no path. It needs its own branch because substr throws
  // when its start lies past the end, as npos does.
  const std::string_view path = digits == std::string_view::npos ? "" : rest.substr(digits);
  if (port.empty() || port.size() > 5) return false;
  constexpr std::string_view kPathBytes =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~/";
  return path.empty() || (path[0] == '/' && path.find_first_not_of(kPathBytes) == path.npos);
}

// The first result wins: the exchange succeeds only while the cell is still 0, and an encoded
// outcome is never 0. Later results for the same handle change nothing. The release half pairs
// with the acquire load in reap_terminal_records.
void set_outcome(std::atomic<std::uint64_t>& cell, const TerminalOutcome& outcome) {
  std::uint64_t expected = 0;
  cell.compare_exchange_strong(expected, outcome.encode(), std::memory_order_acq_rel,
                               std::memory_order_relaxed);
}

}  // namespace

Recorder::Recorder() : inner_(std::make_shared<Inner>()) {}

// Records a single event with no pending entry. Fields that are absent stay unset, and the number
// and timestamp are added by push_event under the lock.
void Recorder::event(EventKind kind, const EventFields& fields) const {
  // The identifier checks need no state, so they run before the lock to keep its hold short.
  Event event;
  event.kind = kind;
  event.session_id = through_rule(fields.session_id);
  event.turn_id = through_rule(fields.turn_id);
  event.request_id = through_rule(fields.request_id);
  event.parent_request_id = through_rule(fields.parent_request_id);
  event.state = fields.state;
  event.failure_code = fields.failure_code;
  if (fields.duration) event.duration_ms = whole_millis(*fields.duration);

  // When the lock is busy the event is discarded, not queued for later, and only the skipped count
  // shows that it existed.
  if (!try_state(*inner_)) return count_skipped(*inner_);
  support::MutexLock lock(inner_->mutex, std::adopt_lock);
  push_event(*inner_, std::move(event));
}

// Creates or updates one session. The state, turn and adapter are overwritten on each call, so
// passing no turn or adapter clears the earlier value, while provider_session_id is left as it is.
void Recorder::set_session(std::string_view session_id, State state,
                           std::optional<std::string_view> active_turn_id,
                           std::optional<Component> adapter) const {
  // An unsafe id ends the call before any lock or counter is touched, so it does not show up in
  // dropped_events.
  if (!is_safe_identifier(session_id)) return;
  auto turn = through_rule(active_turn_id);
  if (!try_state(*inner_)) return count_skipped(*inner_);
  support::MutexLock lock(inner_->mutex, std::adopt_lock);
  auto& sessions = inner_->state.sessions;
  auto it = sessions.find(session_id);
  if (it == sessions.end()) {
    // The limit applies only to new sessions; a known one can still be updated when the map is
    // full.
    if (sessions.size() >= kMaxRecordsPerCollection) return count_dropped(inner_->state);
    it = sessions.emplace(std::string(session_id), SessionRecord{}).first;
    it->second.session_id = std::string(session_id);
  }
  SessionRecord& record = it->second;
  record.state = state;
  record.active_turn_id = std::move(turn);
  record.adapter = adapter;
  record.updated_at = utc_timestamp_now();
}

// Stores which session a provider session id belongs to, so that operation_started can translate
// it. Binding the same provider id again replaces the earlier session.
void Recorder::bind_provider_session(std::string_view session_id,
                                     std::string_view provider_session_id) const {
  if (!is_safe_identifier(session_id) || !is_safe_identifier(provider_session_id)) return;
  if (!try_state(*inner_)) return count_skipped(*inner_);
  support::MutexLock lock(inner_->mutex, std::adopt_lock);
  auto& bindings = inner_->state.provider_sessions;
  auto it = bindings.find(provider_session_id);
  if (it == bindings.end()) {
    if (bindings.size() >= kMaxRecordsPerCollection) return count_dropped(inner_->state);
    bindings.emplace(std::string(provider_session_id), std::string(session_id));
  } else {
    it->second = std::string(session_id);
  }
  auto session = inner_->state.sessions.find(session_id);
  // The binding does not need an existing session record; when there is one, it also shows the
  // provider id.
  if (session != inner_->state.sessions.end()) {
    session->second.provider_session_id = std::string(provider_session_id);
  }
}

// Opens a pending operation and records its start event. An empty return means an unsafe id, a
// busy lock or a full map; nothing was stored then, so there is no handle to complete.
std::optional<OperationHandle> Recorder::operation_started(
    std::string_view session, std::optional<std::string_view> turn_id, std::string_view request_id,
    std::optional<std::string_view> parent_request_id, State state, EventKind kind) const {
  if (!is_safe_identifier(session) || !is_safe_identifier(request_id)) return std::nullopt;
  auto turn = through_rule(turn_id);
  auto parent = through_rule(parent_request_id);
  if (!try_state(*inner_)) {
    count_skipped(*inner_);
    return std::nullopt;
  }
  support::MutexLock lock(inner_->mutex, std::adopt_lock);
  RecorderState& st = inner_->state;
  // Checked after try_state has collected finished operations, so only those still pending count
  // against the limit.
  if (st.operations.size() >= kMaxRecordsPerCollection) {
    count_dropped(st);
    return std::nullopt;
  }

  TimedOperation stored;
  OperationRecord& record = stored.record;
  // The caller may pass either kind of id. If "p1" is bound to "s1", the record and its events
  // carry "s1" and "p1" is kept as the provider id; an unbound id is used as the session id
  // itself.
  auto bound = st.provider_sessions.find(session);
  if (bound != st.provider_sessions.end()) {
    record.session_id = bound->second;
    record.provider_session_id = std::string(session);
  } else {
    record.session_id = std::string(session);
  }
  record.diagnostic_id = next_diagnostic_id(*inner_);
  record.turn_id = turn;
  record.request_id = std::string(request_id);
  record.parent_request_id = parent;
  record.state = state;
  record.created_at = utc_timestamp_now();
  // Kept next to created_at because the two serve different ends: the text timestamp is for
  // display, this one for measuring.
  stored.opened = Clock::now();
  stored.cells = std::make_shared<detail::OperationCells>(state);

  Event event;
  event.kind = kind;
  event.session_id = record.session_id;
  event.turn_id = std::move(turn);
  event.request_id = record.request_id;
  event.diagnostic_id = record.diagnostic_id;
  event.parent_request_id = std::move(parent);
  event.state = state;

  // The handle and the key must be taken before stored is moved into the map, since the move
  // leaves its pointer null and its strings unspecified. The event above copied its fields for the
  // same reason.
  OperationHandle handle(stored.cells);
  std::string key = record.diagnostic_id;
  st.operations.emplace(std::move(key), std::move(stored));
  push_event(*inner_, std::move(event));
  return handle;
}

// Works on the atomic cell without the mutex, so it cannot be skipped and records no event. The
// new state shows up in pending and snapshot through operation_with_age.
void Recorder::operation_state(const OperationHandle& handle, State state) const {
  auto& cells = *handle.cells_;
  // A state change that races with the result is harmless: once the result is set, the
  // completion event carries the result's state and the current state is never read again.
  if (cells.outcome.load(std::memory_order_acquire) != 0) return;
  cells.current_state.store(static_cast<std::uint8_t>(state), std::memory_order_relaxed);
}

// Only sets the outcome. The completion event appears when a later call gets the lock, and its
// duration runs to that moment.
void Recorder::operation_delivered(const OperationHandle& handle, EventKind kind,
                                   State state) const {
  set_outcome(handle.cells_->outcome, {kind, state, std::nullopt});
}

// Competes with operation_delivered for the same cell, so a failure reported after a delivery has
// no effect, and the reverse holds too.
void Recorder::operation_failed(const OperationHandle& handle, FailureCode failure_code) const {
  set_outcome(handle.cells_->outcome,
              {EventKind::BridgeRequestFailed, State::Failed, failure_code});
}

// Follows the same steps as operation_started, except that the session id is stored as given,
// without looking up provider bindings, and the event's kind and state are fixed.
std::optional<ApprovalHandle> Recorder::approval_requested(std::string_view session_id,
                                                           std::optional<std::string_view> turn_id,
                                                           std::string_view approval_id,
                                                           ApprovalKind kind) const {
  if (!is_safe_identifier(session_id) || !is_safe_identifier(approval_id)) return std::nullopt;
  auto turn = through_rule(turn_id);
  if (!try_state(*inner_)) {
    count_skipped(*inner_);
    return std::nullopt;
  }
  support::MutexLock lock(inner_->mutex, std::adopt_lock);
  RecorderState& st = inner_->state;
  if (st.approvals.size() >= kMaxRecordsPerCollection) {
    count_dropped(st);
    return std::nullopt;
  }

  TimedApproval stored;
  ApprovalRecord& record = stored.record;
  record.diagnostic_id = next_diagnostic_id(*inner_);
  record.session_id = std::string(session_id);
  record.turn_id = turn;
  record.approval_id = std::string(approval_id);
  record.kind = kind;
  record.created_at = utc_timestamp_now();
  stored.opened = Clock::now();
  stored.cell = std::make_shared<detail::ApprovalCell>();

  Event event;
  event.kind = EventKind::ApprovalRequested;
  event.session_id = record.session_id;
  event.turn_id = std::move(turn);
  event.request_id = record.approval_id;
  event.diagnostic_id = record.diagnostic_id;
  event.state = State::AwaitingApproval;

  ApprovalHandle handle(stored.cell);
  std::string key = record.diagnostic_id;
  st.approvals.emplace(std::move(key), std::move(stored));
  push_event(*inner_, std::move(event));
  return handle;
}

// Success and failure share the kind ApprovalResolved; the state, and the failure code on a
// failure, tell them apart.
void Recorder::approval_resolved(const ApprovalHandle& handle) const {
  set_outcome(handle.cell_->outcome, {EventKind::ApprovalResolved, State::Completed, std::nullopt});
}

void Recorder::approval_failed(const ApprovalHandle& handle, FailureCode failure_code) const {
  set_outcome(handle.cell_->outcome, {EventKind::ApprovalResolved, State::Failed, failure_code});
}

// Inserts or replaces a whole target under its id. An Agent component, a URL that is not loopback
// or an unsafe id is ignored without being counted.
void Recorder::set_target(const TargetRecord& record) const {
  if (record.component == Component::Agent || !is_loopback_base_url(record.base_url) ||
      !is_safe_identifier(record.target_id)) {
    return;
  }
  if (!try_state(*inner_)) return count_skipped(*inner_);
  support::MutexLock lock(inner_->mutex, std::adopt_lock);
  auto& targets = inner_->state.targets;
  auto it = targets.find(record.target_id);
  if (it == targets.end()) {
    if (targets.size() >= kMaxRecordsPerCollection) return count_dropped(inner_->state);
    it = targets.emplace(record.target_id, TargetRecord{}).first;
  }
  it->second = record;
  // Set after the copy, so the time of this call replaces whatever last_seen_at the caller
  // supplied.
  it->second.last_seen_at = utc_timestamp_now();
}

void Recorder::remove_target(std::string_view target_id) const {
  if (!is_safe_identifier(target_id)) return;
  if (!try_state(*inner_)) return count_skipped(*inner_);
  support::MutexLock lock(inner_->mutex, std::adopt_lock);
  auto& targets = inner_->state.targets;
  auto it = targets.find(target_id);
  // Removing an unknown target does nothing. The lookup accepts a string_view through std::less<>,
  // and erasing by iterator avoids building a std::string key.
  if (it != targets.end()) targets.erase(it);
}

// Returns up to limit events with sequence numbers above after, oldest first. A caller pages by
// passing next_after back in. The limit is checked first, so a bad one is reported even when the
// lock is busy.
support::Expected<Events, QueryError> Recorder::events(
    std::uint64_t after, std::size_t limit, std::optional<std::string_view> session_id) const {
  if (limit == 0 || limit > kMaxEventsPage) return support::unexpected(QueryError::InvalidLimit);
  const auto filter = through_rule(session_id);
  if (!try_state(*inner_)) return support::unexpected(QueryError::Busy);
  support::MutexLock lock(inner_->mutex, std::adopt_lock);

  const auto& ring = inner_->state.events;
  Events page;
  // Numbering starts at 1, so 0 can stand for an empty ring.
  page.oldest_available = ring.empty() ? 0 : ring.front().seq;
  page.latest_available = ring.empty() ? 0 : ring.back().seq;
  // A gap means that events after the caller's position have been evicted. With 5 to 9 in the
  // ring, after = 2 gives 3 < 5, a gap, while after = 4 gives 5 < 5, none. The saturating add
  // stops the largest after from wrapping to 0 and reporting a false gap.
  page.gap = !ring.empty() && saturating_add(after, 1) < page.oldest_available;
  const std::uint64_t cursor = page.gap ? page.oldest_available - 1 : after;

  // The ring is gap-free and ascending, so the first event past the cursor is found by index.
  std::size_t start = 0;
  if (!ring.empty() && cursor >= page.oldest_available) {
    // With 5 to 9 in the ring and a cursor of 6, skip is 2 and reading starts at event 7. A cursor
    // beyond the newest event is clamped to the ring size and gives an empty page.
    const std::uint64_t skip = cursor - page.oldest_available + 1;
    start = skip >= ring.size() ? ring.size() : static_cast<std::size_t>(skip);
  }
  std::size_t selected = 0;
  // Looks for one match more than the limit. The extra one is not returned; it only proves that
  // the page was cut short.
  for (std::size_t i = start; i < ring.size() && selected <= limit; ++i) {
    const Event& event = ring[i];
    if (filter && event.session_id != filter) continue;
    ++selected;
    if (selected <= limit) page.events.push_back(event);
  }
  page.truncated = selected > limit;
  // When nothing matched, the position stays at the cursor, which after a gap is just before the
  // oldest event.
  page.next_after = page.events.empty() ? cursor : page.events.back().seq;
  return page;
}

// Lists unfinished approvals and operations, each with its own limit, unlike the shared budget in
// snapshot. Empty means the lock was busy, which differs from a result with empty lists.
std::optional<Pending> Recorder::pending(std::optional<std::string_view> session_id) const {
  const auto filter = through_rule(session_id);
  if (!try_state(*inner_)) return std::nullopt;
  support::MutexLock lock(inner_->mutex, std::adopt_lock);
  const auto now = Clock::now();
  Pending result;
  std::size_t matched_approvals = 0;
  for (const auto& [key, stored] : inner_->state.approvals) {
    if (!matches(filter, stored.record.session_id)) continue;
    if (++matched_approvals <= kMaxRecordsPerCollection) {
      result.approvals.push_back(approval_with_age(stored, now));
    }
  }
  std::size_t matched_operations = 0;
  for (const auto& [key, stored] : inner_->state.operations) {
    if (!matches(filter, stored.record.session_id)) continue;
    if (++matched_operations <= kMaxRecordsPerCollection) {
      result.operations.push_back(operation_with_age(stored, now));
    }
  }
  result.truncated =
      result.approvals.size() < matched_approvals || result.operations.size() < matched_operations;
  return result;
}

std::optional<Targets> Recorder::targets() const {
  if (!try_state(*inner_)) return std::nullopt;
  support::MutexLock lock(inner_->mutex, std::adopt_lock);
  Targets result;
  for (const auto& [key, target] : inner_->state.targets) {
    if (result.targets.size() == kMaxRecordsPerCollection) {
      result.truncated = true;
      break;
    }
    result.targets.push_back(target);
  }
  return result;
}

// Takes sessions, operations and approvals under one hold of the lock, so they all describe the
// same moment.
std::optional<Snapshot> Recorder::snapshot(std::optional<std::string_view> session_id) const {
  const auto filter = through_rule(session_id);
  if (!try_state(*inner_)) return std::nullopt;
  support::MutexLock lock(inner_->mutex, std::adopt_lock);
  const auto now = Clock::now();
  // The loops name the state through inner_: through a local reference used as a range, the
  // thread-safety analysis no longer sees whose lock guards it.

  // One budget of 500 records shared by sessions, then operations, then approvals.
  Snapshot result;
  std::uint64_t total = 0;
  std::size_t budget = kMaxRecordsPerCollection;
  for (const auto& [key, session] : inner_->state.sessions) {
    if (!matches(filter, session.session_id)) continue;
    // Counting goes on after the budget is spent. With a budget of 500, 450 sessions, 100
    // operations and 10 approvals give 450, 50 and 0 entries: 500 included of 560, so truncated is
    // set.
    ++total;
    if (budget > 0) {
      result.sessions.push_back(session);
      --budget;
    }
  }
  for (const auto& [key, stored] : inner_->state.operations) {
    if (!matches(filter, stored.record.session_id)) continue;
    ++total;
    if (budget > 0) {
      result.operations.push_back(operation_with_age(stored, now));
      --budget;
    }
  }
  for (const auto& [key, stored] : inner_->state.approvals) {
    if (!matches(filter, stored.record.session_id)) continue;
    ++total;
    if (budget > 0) {
      result.approvals.push_back(approval_with_age(stored, now));
      --budget;
    }
  }
  result.included_records = kMaxRecordsPerCollection - budget;
  result.total_records = total;
  result.truncated = result.included_records < total;
  result.recorder = stats_of(*inner_);
  return result;
}

// Needs no lock, because the start time is const and set when Inner is built.
std::uint64_t Recorder::uptime_ms() const {
  return millis_since(inner_->started, Clock::now());
}

// Waits for the mutex, unlike the other calls, and collects nothing. While a test holds the
// returned lock, it can observe how the recorder behaves when busy.
std::unique_lock<support::Mutex> Recorder::hold_state_for_testing() const {
  return std::unique_lock<support::Mutex>(inner_->mutex);
}

}  // namespace diagnostics
