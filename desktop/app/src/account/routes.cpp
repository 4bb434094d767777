/*
 * Builds the control plane's request paths that carry an id. Each function checks its ids before
 * joining them into the path and returns nullopt for a bad one, so a caller must test the result
 * before sending anything. Enrollment ids go through plain_segment, the others must be canonical
 * UUIDs.
 */
#include "account/routes.hpp"

#include "support/encoding/uuid.hpp"

namespace orbivel_desktop::account::routes {
namespace {

using support::encoding::is_canonical_uuid;

// Enrollment ids are the control plane's own tokens: letters, digits, "-" and "_" only.
bool plain_segment(std::string_view id) {
  // The allowed letters leave out "/", ".", "%" and "?", so an id stays one path segment and needs
  // no escaping: "a/b" is refused at the slash. An id of 128 characters still passes, 129 does
  // not.
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> enrollment_approval(std::string_view enrollment_id) {
  if (!plain_segment(enrollment_id)) return std::nullopt;
  return "/api/v1/computers/enrollments/" + std::string(enrollment_id) + "/approve";
}

std::optional<std::string> computer_devices(std::string_view computer_id) {
  if (!is_canonical_uuid(computer_id)) return std::nullopt;
  return "/api/v1/computers/" + std::string(computer_id) + "/devices";
}

std::optional<std::string> computer_device(std::string_view computer_id,
                                           std::string_view grant_id) {
  // Both ids are checked before any text is built, so one bad id yields no path at all.
  if (!is_canonical_uuid(computer_id) || !is_canonical_uuid(grant_id)) return std::nullopt;
  return "/api/v1/computers/" + std::string(computer_id) + "/devices/" + std::string(grant_id);
}

std::optional<std::string> computer_relay(std::string_view computer_id) {
  if (!is_canonical_uuid(computer_id)) return std::nullopt;
  return "/api/v1/computers/" + std::string(computer_id) + "/relay";
}

std::optional<std::string> computer_access_requests(std::string_view computer_id) {
  if (!is_canonical_uuid(computer_id)) return std::nullopt;
  return "/api/v1/computers/" + std::string(computer_id) + "/access-requests";
}

std::optional<std::string> access_request(std::string_view request_id) {
  if (!is_canonical_uuid(request_id)) return std::nullopt;
  return "/api/v1/access-requests/" + std::string(request_id);
}

}  // namespace orbivel_desktop::account::routes
