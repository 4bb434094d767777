/*
 * Maps the saved account record to and from JSON, with a rotation nested in a worker and the
 * worker in the record. Only the shape is settled here: Account::open compares version, computer,
 * fingerprint and url, and check_worker tests how the worker's fields fit together.
 */
#include "account/saved.hpp"

namespace orbivel_agent::account {

namespace json = support::json;
using json::WhenAbsent;

const json::RecordSpec<Rotation>& json_record(const Rotation*) {
  static const json::RecordSpec<Rotation> spec{
      "Rotation",
      {json::required<&Rotation::id>("id"), json::required<&Rotation::credential>("credential")},
      json::UnknownFields::refuse};
  return spec;
}

// Absent optional values are written as null, so the file shows the field either way. The two
// terminal flags may be missing when read. Unknown fields are refused, so a field written to the
// file must also be listed here or the next start fails.
const json::RecordSpec<Worker>& json_record(const Worker*) {
  static const json::RecordSpec<Worker> spec{
      "Worker",
      {json::required<&Worker::enrollment_id>("enrollment_id"),
       json::required<&Worker::started_at>("started_at"),
       json::required<&Worker::device_proof>("device_proof"),
       json::required<&Worker::credential>("credential"),
       json::required<&Worker::enrollment_name>("enrollment_name"),
       json::optional<&Worker::challenge>("challenge", WhenAbsent::write_null),
       json::optional<&Worker::account_id>("account_id", WhenAbsent::write_null),
       json::optional<&Worker::registration_epoch>("registration_epoch", WhenAbsent::write_null),
       json::required<&Worker::applied_revision>("applied_revision"),
       json::optional<&Worker::rotation>("rotation", WhenAbsent::write_null),
       json::defaulted<&Worker::terminal_ack_attempted>("terminal_ack_attempted"),
       json::defaulted<&Worker::terminal_complete>("terminal_complete"),
       json::optional<&Worker::last_rotation_id>("last_rotation_id", WhenAbsent::write_null),
       json::optional<&Worker::last_rotation_state>("last_rotation_state", WhenAbsent::write_null)},
      json::UnknownFields::refuse};
  return spec;
}

// A null worker means that no enrollment was ever started; status() reports it as unlinked.
const json::RecordSpec<Saved>& json_record(const Saved*) {
  static const json::RecordSpec<Saved> spec{
      "Saved",
      {json::required<&Saved::version>("version"),
       json::required<&Saved::computer_id>("computer_id"),
       json::required<&Saved::fingerprint>("fingerprint"), json::required<&Saved::url>("url"),
       json::optional<&Saved::worker>("worker", WhenAbsent::write_null)},
      json::UnknownFields::refuse};
  return spec;
}

}  // namespace orbivel_agent::account
