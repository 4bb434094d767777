/*
 * Defines an access request's bindings, the two values derived from them, and the JSON forms of
 * bindings, request views and snapshots. The digest and the confirmation code hash the same fields
 * under different labels, so one does not reveal itself in the other. decide_access recomputes the
 * digest from a reply to detect changed bindings.
 */
#include "account/requests.hpp"

#include <cstdio>
#include <string>

#include "account/enrollment.hpp"
#include "support/encoding/hex.hpp"

namespace orbivel_agent::account {

namespace json = support::json;

// Covers all the fields listed in the JSON form of Bindings. Their order is part of the hash:
// moving, adding or dropping one changes every digest and code, and they would no longer match
// values computed the old way.
support::encoding::Sha256Digest Bindings::tagged(std::string_view label) const {
  const std::string version_text = std::to_string(version);
  const std::string expires_text = std::to_string(expires_at);
  return labelled_digest(
      label, {version_text, environment, account_id, computer_id, registration_epoch, request_id,
              installation_id, grant_id, credential_hash, device_name, fingerprint, expires_text});
}

std::string Bindings::digest() const {
  const auto d = tagged("orbivel.access-request.v1");
  return support::encoding::hex_encode(support::encoding::ByteView(d));
}

// Reads the first four digest bytes as a big-endian number and keeps its last six decimal digits,
// zeros included. Bytes 00 01 E2 40 give 123456, and 00 00 00 2A give 000042.
std::string Bindings::confirmation_code() const {
  const auto d = tagged("orbivel.access-code.v1");
  const std::uint32_t number = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) |
                               (std::uint32_t{d[2]} << 8) | std::uint32_t{d[3]};
  // Six digits and the terminating null; the modulo guarantees that the number never needs more.
  char code[7];
  std::snprintf(code, sizeof code, "%06u", number % 1'000'000U);
  return code;
}

// The pointer only selects the overload and is never read. Unknown fields are refused, since a
// field that tagged() does not hash could change without changing the digest.
const json::RecordSpec<Bindings>& json_record(const Bindings*) {
  static const json::RecordSpec<Bindings> spec{
      "Bindings",
      {json::required<&Bindings::version>("version"),
       json::required<&Bindings::environment>("environment"),
       json::required<&Bindings::account_id>("account_id"),
       json::required<&Bindings::computer_id>("computer_id"),
       json::required<&Bindings::registration_epoch>("registration_epoch"),
       json::required<&Bindings::request_id>("request_id"),
       json::required<&Bindings::installation_id>("installation_id"),
       json::required<&Bindings::grant_id>("grant_id"),
       json::required<&Bindings::credential_hash>("credential_hash"),
       json::required<&Bindings::device_name>("device_name"),
       json::required<&Bindings::fingerprint>("fingerprint"),
       json::required<&Bindings::expires_at>("expires_at")},
      json::UnknownFields::refuse};
  return spec;
}

// The digest travels beside the bindings it belongs to, and reading does not compare the two;
// decide_access does that itself.
const json::RecordSpec<RequestView>& json_record(const RequestView*) {
  static const json::RecordSpec<RequestView> spec{
      "RequestView",
      {json::required<&RequestView::bindings>("bindings"),
       json::required<&RequestView::binding_digest>("binding_digest"),
       json::required<&RequestView::confirmation_code>("confirmation_code"),
       json::required<&RequestView::state>("state"),
       json::optional<&RequestView::grant_revision>("grant_revision")},
      json::UnknownFields::refuse};
  return spec;
}

// Unlike the two records above, this one states no policy for unknown fields, so the default of
// RecordSpec applies.
const json::RecordSpec<Snapshot>& json_record(const Snapshot*) {
  static const json::RecordSpec<Snapshot> spec{
      "Snapshot",
      {json::required<&Snapshot::computer_id>("computer_id"),
       json::required<&Snapshot::account_id>("account_id"),
       json::required<&Snapshot::registration_epoch>("registration_epoch"),
       json::required<&Snapshot::desired_revision>("desired_revision"),
       json::required<&Snapshot::applied_revision>("applied_revision"),
       json::defaulted<&Snapshot::server_time_ms>("server_time_ms"),
       json::optional<&Snapshot::authorization_version>("authorization_version"),
       json::defaulted<&Snapshot::unlinked>("unlinked"), json::list<&Snapshot::grants>("grants"),
       json::list<&Snapshot::pending_requests>("pending_requests")}};
  return spec;
}

}  // namespace orbivel_agent::account
