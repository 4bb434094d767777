// The control plane's routes as the desktop calls them, below the base address. Ids go into
// paths only through these builders, and only in their canonical UUID form, so an id can never
// add a segment, a query or a fragment to a request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orbivel_desktop::account::routes {

inline constexpr std::string_view kAuthConfig = "/api/v1/auth/config";  // GET
inline constexpr std::string_view kLogin = "/api/v1/auth/login";        // POST {credential}
inline constexpr std::string_view kMe = "/api/v1/me";                   // GET
inline constexpr std::string_view kComputers = "/api/v1/computers";     // GET

// Each gives nothing when an id is not a canonical UUID.
// POST {binding_digest, user_code}
std::optional<std::string> enrollment_approval(std::string_view enrollment_id);
// GET
std::optional<std::string> computer_devices(std::string_view computer_id);
// DELETE {registration_epoch}
std::optional<std::string> computer_device(std::string_view computer_id, std::string_view grant_id);
// POST {grant_id, registration_epoch}
std::optional<std::string> computer_relay(std::string_view computer_id);
// POST, the access request body
std::optional<std::string> computer_access_requests(std::string_view computer_id);
// GET; DELETE {binding_digest, registration_epoch}
std::optional<std::string> access_request(std::string_view request_id);

}  // namespace orbivel_desktop::account::routes
