/*
 * Describes how the diagnostics records map to JSON, with one json_record overload per type.
 * Overload resolution on the pointer type picks the description; the parameter has no name, so its
 * value is never read and a null pointer will do. Each description is a function-local static,
 * built once on first use with thread-safe initialization, so the returned reference stays valid
 * for later calls. The quoted names are what readers of the JSON see, so renaming a C++ member
 * need not change them, but editing a string does.
 */
#include "diagnostics/records_json.hpp"

namespace diagnostics {

namespace json = support::json;

// Only seq, at and kind are required: the recorder fills them for each event, while the rest
// depend on what the caller gave. A completion event carries duration_ms, whereas a start event
// does not.
const json::RecordSpec<Event>& json_record(const Event*) {
  static const json::RecordSpec<Event> spec{
      "Event",
      {json::required<&Event::seq>("seq"), json::required<&Event::at>("at"),
       json::required<&Event::kind>("kind"), json::optional<&Event::session_id>("session_id"),
       json::optional<&Event::turn_id>("turn_id"), json::optional<&Event::request_id>("request_id"),
       json::optional<&Event::diagnostic_id>("diagnostic_id"),
       json::optional<&Event::parent_request_id>("parent_request_id"),
       json::optional<&Event::state>("state"), json::optional<&Event::failure_code>("failure_code"),
       json::optional<&Event::duration_ms>("duration_ms")}};
  return spec;
}

// The turn and adapter can be cleared by any set_session call, and the provider id is present only
// after a binding, so these three are optional.
const json::RecordSpec<SessionRecord>& json_record(const SessionRecord*) {
  static const json::RecordSpec<SessionRecord> spec{
      "SessionRecord",
      {json::required<&SessionRecord::session_id>("session_id"),
       json::required<&SessionRecord::state>("state"),
       json::optional<&SessionRecord::active_turn_id>("active_turn_id"),
       json::optional<&SessionRecord::adapter>("adapter"),
       json::optional<&SessionRecord::provider_session_id>("provider_session_id"),
       json::required<&SessionRecord::updated_at>("updated_at")}};
  return spec;
}

// The state and age_ms are worked out when the record is read, so two reads of one pending
// operation can differ. The provider id appears only if the operation was opened under a bound
// one.
const json::RecordSpec<OperationRecord>& json_record(const OperationRecord*) {
  static const json::RecordSpec<OperationRecord> spec{
      "OperationRecord",
      {json::required<&OperationRecord::diagnostic_id>("diagnostic_id"),
       json::required<&OperationRecord::session_id>("session_id"),
       json::optional<&OperationRecord::provider_session_id>("provider_session_id"),
       json::optional<&OperationRecord::turn_id>("turn_id"),
       json::required<&OperationRecord::request_id>("request_id"),
       json::optional<&OperationRecord::parent_request_id>("parent_request_id"),
       json::required<&OperationRecord::state>("state"),
       json::required<&OperationRecord::created_at>("created_at"),
       json::required<&OperationRecord::age_ms>("age_ms")}};
  return spec;
}

// There is no state member, because an approval is listed only while it is unresolved; its outcome
// appears in an event.
const json::RecordSpec<ApprovalRecord>& json_record(const ApprovalRecord*) {
  static const json::RecordSpec<ApprovalRecord> spec{
      "ApprovalRecord",
      {json::required<&ApprovalRecord::diagnostic_id>("diagnostic_id"),
       json::required<&ApprovalRecord::session_id>("session_id"),
       json::optional<&ApprovalRecord::turn_id>("turn_id"),
       json::required<&ApprovalRecord::approval_id>("approval_id"),
       json::required<&ApprovalRecord::kind>("kind"),
       json::required<&ApprovalRecord::created_at>("created_at"),
       json::required<&ApprovalRecord::age_ms>("age_ms")}};
  return spec;
}

// The recorder stamps last_seen_at itself, so it tells when the target was last set.
const json::RecordSpec<TargetRecord>& json_record(const TargetRecord*) {
  static const json::RecordSpec<TargetRecord> spec{
      "TargetRecord",
      {json::required<&TargetRecord::target_id>("target_id"),
       json::required<&TargetRecord::component>("component"),
       json::required<&TargetRecord::base_url>("base_url"),
       json::required<&TargetRecord::state>("state"),
       json::required<&TargetRecord::last_seen_at>("last_seen_at")}};
  return spec;
}

// stats_of does not assign event_capacity, so the value written is the one RecorderStats starts
// with.
const json::RecordSpec<RecorderStats>& json_record(const RecorderStats*) {
  static const json::RecordSpec<RecorderStats> spec{
      "RecorderStats",
      {json::required<&RecorderStats::event_capacity>("event_capacity"),
       json::required<&RecorderStats::event_occupancy>("event_occupancy"),
       json::required<&RecorderStats::dropped_events>("dropped_events"),
       json::required<&RecorderStats::session_count>("session_count"),
       json::required<&RecorderStats::pending_operation_count>("pending_operation_count"),
       json::required<&RecorderStats::pending_approval_count>("pending_approval_count")}};
  return spec;
}

// The two flags differ: gap says that events were evicted before this read, truncated that more
// matches remain and can be fetched from next_after.
const json::RecordSpec<Events>& json_record(const Events*) {
  static const json::RecordSpec<Events> spec{
      "Events",
      {json::list<&Events::events>("events"), json::required<&Events::next_after>("next_after"),
       json::required<&Events::oldest_available>("oldest_available"),
       json::required<&Events::latest_available>("latest_available"),
       json::required<&Events::gap>("gap"), json::required<&Events::truncated>("truncated")}};
  return spec;
}

// One truncated flag covers both lists, so it does not say which of them was cut.
const json::RecordSpec<Pending>& json_record(const Pending*) {
  static const json::RecordSpec<Pending> spec{
      "Pending",
      {json::list<&Pending::approvals>("approvals"), json::list<&Pending::operations>("operations"),
       json::required<&Pending::truncated>("truncated")}};
  return spec;
}

const json::RecordSpec<Targets>& json_record(const Targets*) {
  static const json::RecordSpec<Targets> spec{
      "Targets",
      {json::list<&Targets::targets>("targets"), json::required<&Targets::truncated>("truncated")}};
  return spec;
}

// The recorder member nests a RecorderStats record. Its counts cover all sessions, so they can
// exceed the list sizes when a session filter was given.
const json::RecordSpec<Snapshot>& json_record(const Snapshot*) {
  static const json::RecordSpec<Snapshot> spec{
      "Snapshot",
      {json::list<&Snapshot::sessions>("sessions"), json::list<&Snapshot::operations>("operations"),
       json::list<&Snapshot::approvals>("approvals"),
       json::required<&Snapshot::truncated>("truncated"),
       json::required<&Snapshot::included_records>("included_records"),
       json::required<&Snapshot::total_records>("total_records"),
       json::required<&Snapshot::recorder>("recorder")}};
  return spec;
}

}  // namespace diagnostics
