// Signing out: all account work under way is stopped, the saved account removed
// from the credential store, every agent socket closed and the other windows told.
//
// The per-account records of the computers vault stay under the old account id and come back
// when the same account signs in again.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "account/account.hpp"
#include "support/error.hpp"

namespace orbivel_desktop::account {

inline constexpr std::string_view kSignOutFailed = "Could not sign out.";

// What sign-out asks of the parts beside the account; an empty hook has nothing to do.
struct SignOutHost {
  // Tells every window but this one that the account changed (broadcast_change on the thread
  // that owns the windows).
  std::function<void(const std::string& origin_label)> announce_change;
  // Cancels every pairing invitation under way, deleting it on the agent; waited for.
  std::function<boost::asio::awaitable<void>()> cancel_pairing;
  // Closes every socket and cancels every attachment transfer of every window; waited for.
  std::function<boost::asio::awaitable<void>()> close_sockets;
};

// desktop_account_sign_out from the window `origin_label`: nothing, or the failure sentence.
// A failed removal leaves the entry, the sockets and the windows as they were; the account
// work stopped before it stays stopped.
boost::asio::awaitable<support::Result<void>> sign_out(AccountState& state, const SignOutHost& host,
                                                       std::string origin_label);

}  // namespace orbivel_desktop::account
