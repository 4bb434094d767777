/*
 * Describes the saved access state as JSON, with one record table per type that names its fields
 * and refuses unknown ones.
 */
#include "access/state.hpp"

namespace orbivel_agent::access {

namespace json = support::json;

// The pointer argument is never read; its type alone picks the overload. The table is a
// function-local static, built on the first call and shared by later ones.
const json::RecordSpec<Grant>& json_record(const Grant*) {
  static const json::RecordSpec<Grant> spec{
      "Grant",
      {json::required<&Grant::id>("id"), json::required<&Grant::name>("name"),
       json::required<&Grant::credential_hash>("credential_hash"),
       json::required<&Grant::revoked>("revoked")},
      json::UnknownFields::refuse};
  return spec;
}

// Each field is required, so a hosted section is either complete or refused.
const json::RecordSpec<HostedAccess>& json_record(const HostedAccess*) {
  static const json::RecordSpec<HostedAccess> spec{
      "HostedAccess",
      {json::required<&HostedAccess::epoch>("epoch"),
       json::required<&HostedAccess::applied_revision>("applied_revision"),
       json::required<&HostedAccess::snapshot_digest>("snapshot_digest"),
       json::required<&HostedAccess::grants>("grants"),
       json::required<&HostedAccess::unlinked>("unlinked")},
      json::UnknownFields::refuse};
  return spec;
}

// hosted is the one optional field. When it is empty the key is still written, as null.
const json::RecordSpec<State>& json_record(const State*) {
  static const json::RecordSpec<State> spec{
      "State",
      {json::required<&State::version>("version"),
       json::required<&State::computer_id>("computer_id"),
       json::required<&State::revision>("revision"),
       json::required<&State::owner_token>("owner_token"),
       json::required<&State::local_token>("local_token"), json::required<&State::grants>("grants"),
       json::optional<&State::hosted>("hosted", json::WhenAbsent::write_null)},
      json::UnknownFields::refuse};
  return spec;
}

}  // namespace orbivel_agent::access
