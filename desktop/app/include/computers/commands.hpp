// The saved-computer commands of the page: list, save and forget. Each holds the account lock
// for its whole run, so the read-modify-write of the index never interleaves with another.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "account/account.hpp"
#include "support/error.hpp"
#include "support/json/value.hpp"

namespace orbivel_desktop::computers {

inline constexpr std::string_view kListFailed = "Could not read saved computers.";
inline constexpr std::string_view kNoSuchComputer = "Computer no longer exists.";
inline constexpr std::string_view kTooManyComputers = "You can save up to 24 computers.";
inline constexpr std::string_view kCredentialsTooLarge =
    "Computer credentials are too large for the system credential store.";
inline constexpr std::string_view kSaveFailed = "Could not save computer.";
inline constexpr std::string_view kForgetFailed = "Could not forget computer.";

// Connects over TLS to an agent address, pinned when a certificate (PEM or fingerprint) is
// given, and answers the PEM of the certificate the peer presented, or the connection's
// sentence. The transport's certificate inspection in the program; a loopback peer in tests.
using InspectCertificate = std::function<boost::asio::awaitable<support::Result<std::string>>(
    std::string address, std::optional<std::string> pin)>;

struct SaveRequest {
  std::optional<std::string> id;  // absent: a new computer
  std::string name;
  std::string address;
  std::optional<std::string> token;
  bool retrust = false;
  std::optional<std::string> fingerprint;
};

// desktop_computers_list: the summaries in index order.
boost::asio::awaitable<support::Result<support::json::Value>> list(account::AccountState& state);

// desktop_computers_save: the saved computer's summary.
boost::asio::awaitable<support::Result<support::json::Value>> save(
    account::AccountState& state, const InspectCertificate& inspect, SaveRequest request);

// desktop_computers_forget.
boost::asio::awaitable<support::Result<void>> forget(account::AccountState& state, std::string id);

}  // namespace orbivel_desktop::computers
