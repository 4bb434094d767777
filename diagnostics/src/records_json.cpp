/*
 * Turns diagnostics records into JSON objects by streaming them into a TextWriter, so members come
 * out in the order of the calls. Each write_json overload opens an object, emits its members
 * through the small helpers and closes it again. List types pass their vectors to array_member,
 * which calls back into write_json for the elements. The writer is the one shared state: a key
 * must be followed directly by exactly one value, and begin and end calls must balance, or the
 * text stops being valid JSON.
 */
#include "diagnostics/records_json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace diagnostics {
namespace {

using support::json::TextWriter;

// Takes std::string and std::string_view values. A plain const char* would pick the bool overload
// instead, because pointer to bool is a built-in conversion and outranks the one to string_view,
// so pass text as a string type.
void member(TextWriter& out, std::string_view key, std::string_view text) {
  out.key(key);
  out.string(text);
}

// Integers must already be std::uint64_t: a narrower one, such as std::uint32_t, converts equally
// well to bool and makes the call ambiguous.
void member(TextWriter& out, std::string_view key, std::uint64_t number) {
  out.key(key);
  out.number(number);
}

void member(TextWriter& out, std::string_view key, bool flag) {
  out.key(key);
  out.boolean(flag);
}

// Enums go out as the text to_text gives, never as their number, so renumbering enumerators leaves
// the JSON unchanged while changing a text alters it for readers.
template <typename Enum>
void member(TextWriter& out, std::string_view key, Enum value) requires std::is_enum_v<Enum> {
  member(out, key, to_text(value));
}

// An empty optional writes neither key nor null; the member is simply missing. The test is for
// presence, not truth, so a held 0 or false is still written.
template <typename T>
void optional_member(TextWriter& out, std::string_view key, const std::optional<T>& value) {
  if (value) member(out, key, *value);
}

// An empty vector still writes its key, with [] as the value. The write_json call depends on T and
// is resolved by argument type, which is why the overloads can be defined further down.
template <typename T>
void array_member(TextWriter& out, std::string_view key, const std::vector<T>& items) {
  out.key(key);
  out.begin_array();
  for (const T& item : items) write_json(out, item);
  out.end_array();
}

}  // namespace

// Only seq, at and kind are sure to appear; readers must accept an event with any mix of the
// remaining members absent.
void write_json(TextWriter& out, const Event& event) {
  out.begin_object();
  member(out, "seq", event.seq);
  member(out, "at", event.at);
  member(out, "kind", event.kind);
  optional_member(out, "session_id", event.session_id);
  optional_member(out, "turn_id", event.turn_id);
  optional_member(out, "request_id", event.request_id);
  optional_member(out, "diagnostic_id", event.diagnostic_id);
  optional_member(out, "parent_request_id", event.parent_request_id);
  optional_member(out, "state", event.state);
  optional_member(out, "failure_code", event.failure_code);
  optional_member(out, "duration_ms", event.duration_ms);
  out.end_object();
}

void write_json(TextWriter& out, const SessionRecord& record) {
  out.begin_object();
  member(out, "session_id", record.session_id);
  member(out, "state", record.state);
  optional_member(out, "active_turn_id", record.active_turn_id);
  optional_member(out, "adapter", record.adapter);
  optional_member(out, "provider_session_id", record.provider_session_id);
  member(out, "updated_at", record.updated_at);
  out.end_object();
}

// The three optional ids are left out independently of each other, while session_id and request_id
// are written even if empty.
void write_json(TextWriter& out, const OperationRecord& record) {
  out.begin_object();
  member(out, "diagnostic_id", record.diagnostic_id);
  member(out, "session_id", record.session_id);
  optional_member(out, "provider_session_id", record.provider_session_id);
  optional_member(out, "turn_id", record.turn_id);
  member(out, "request_id", record.request_id);
  optional_member(out, "parent_request_id", record.parent_request_id);
  member(out, "state", record.state);
  member(out, "created_at", record.created_at);
  member(out, "age_ms", record.age_ms);
  out.end_object();
}

void write_json(TextWriter& out, const ApprovalRecord& record) {
  out.begin_object();
  member(out, "diagnostic_id", record.diagnostic_id);
  member(out, "session_id", record.session_id);
  optional_member(out, "turn_id", record.turn_id);
  member(out, "approval_id", record.approval_id);
  member(out, "kind", record.kind);
  member(out, "created_at", record.created_at);
  member(out, "age_ms", record.age_ms);
  out.end_object();
}

void write_json(TextWriter& out, const TargetRecord& record) {
  out.begin_object();
  member(out, "target_id", record.target_id);
  member(out, "component", record.component);
  member(out, "base_url", record.base_url);
  member(out, "state", record.state);
  member(out, "last_seen_at", record.last_seen_at);
  out.end_object();
}

// All six members are written unconditionally, so a count of zero shows as 0 rather than as a
// missing key.
void write_json(TextWriter& out, const RecorderStats& stats) {
  out.begin_object();
  member(out, "event_capacity", stats.event_capacity);
  member(out, "event_occupancy", stats.event_occupancy);
  member(out, "dropped_events", stats.dropped_events);
  member(out, "session_count", stats.session_count);
  member(out, "pending_operation_count", stats.pending_operation_count);
  member(out, "pending_approval_count", stats.pending_approval_count);
  out.end_object();
}

// The position members follow even when no events are returned, so an empty result still carries
// next_after.
void write_json(TextWriter& out, const Events& events) {
  out.begin_object();
  array_member(out, "events", events.events);
  member(out, "next_after", events.next_after);
  member(out, "oldest_available", events.oldest_available);
  member(out, "latest_available", events.latest_available);
  member(out, "gap", events.gap);
  member(out, "truncated", events.truncated);
  out.end_object();
}

void write_json(TextWriter& out, const Pending& pending) {
  out.begin_object();
  array_member(out, "approvals", pending.approvals);
  array_member(out, "operations", pending.operations);
  member(out, "truncated", pending.truncated);
  out.end_object();
}

void write_json(TextWriter& out, const Targets& targets) {
  out.begin_object();
  array_member(out, "targets", targets.targets);
  member(out, "truncated", targets.truncated);
  out.end_object();
}

void write_json(TextWriter& out, const Snapshot& snapshot) {
  out.begin_object();
  array_member(out, "sessions", snapshot.sessions);
  array_member(out, "operations", snapshot.operations);
  array_member(out, "approvals", snapshot.approvals);
  member(out, "truncated", snapshot.truncated);
  member(out, "included_records", snapshot.included_records);
  member(out, "total_records", snapshot.total_records);
  // No member overload takes a struct, so the key is written by hand and the nested object, which
  // opens and closes itself, must come straight after it.
  out.key("recorder");
  write_json(out, snapshot.recorder);
  out.end_object();
}

}  // namespace diagnostics
