/*
 * Gives account failures a kind that callers can branch on without reading the message, and maps
 * each failure to the HTTP status for the owner.
 */
#include "account/failure.hpp"

namespace orbivel_agent::account {

Failure Failure::remote_status(std::uint16_t status) {
  return Failure(Kind::remote_status, status,
                 Error("Account service rejected request (" + std::to_string(status) + ")"));
}

Failure Failure::owner_conflict() {
  return Failure(Kind::owner_conflict, 0,
                 Error("Access request or registration changed; refresh and try again"));
}

bool is_status(const Failure& failure, std::uint16_t status) {
  return failure.kind() == Failure::Kind::remote_status && failure.status() == status;
}

// Passes on only 409, 410 and 429 from the account service; another remote status, such as 401 or
// 500, comes out as 503.
std::uint16_t owner_error_status(Failure failure) {
  switch (failure.kind()) {
    case Failure::Kind::owner_conflict:
      return 409;
    case Failure::Kind::remote_status:
      if (failure.status() == 409 || failure.status() == 410 || failure.status() == 429) {
        return failure.status();
      }
      return 503;
    case Failure::Kind::other:
      break;
  }
  return 503;
}

}  // namespace orbivel_agent::account
