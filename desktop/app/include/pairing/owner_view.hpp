// The owner's views of device access. The account view comes from the control plane and works
// without the local agent: the account's computers (which one is this computer, which ones are
// saved here, learning their hosted identity and LAN addresses on the way) and the device grants
// of each. The owner view comes from this computer's own agent through its owner API: its link
// to the account, the devices paired with it, and the access requests other devices made.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "account/account.hpp"
#include "supervisor/records.hpp"
#include "support/error.hpp"
#include "support/json/value.hpp"

namespace orbivel_desktop::computers::access {

template <typename T>
using OwnerResult = support::Result<T>;

inline constexpr std::string_view kNoLocalAgent =
    "Start this computer\u2019s Agent to manage its access.";
inline constexpr std::string_view kNotLinkedHere =
    "This computer is not linked to your current account.";
inline constexpr std::string_view kComputerChanged =
    "This computer changed. Refresh devices before trying again.";

// This computer's agent as the owner view reaches it.
struct LocalAgent {
  // The running agent's connection, if the supervisor knows one.
  std::function<boost::asio::awaitable<std::optional<supervisor::AgentConnection>>()>
      current_connection;
  // The agent program's own fingerprint from its paths query, when no agent runs: nothing when
  // the program cannot be found or gives no usable answer.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> paths_fingerprint;
  std::chrono::steady_clock::duration owner_time = std::chrono::seconds(60);
};

// One owner-API request: loopback only, 60 s, a 32 KiB reply, only 200 succeeds.
boost::asio::awaitable<OwnerResult<support::json::Value>> owner(
    const supervisor::AgentConnection& connection, std::string method, std::string path,
    const support::json::Value& body,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(60));

// The agent's connection once it is known to be linked to the signed-in account.
boost::asio::awaitable<OwnerResult<supervisor::AgentConnection>> local(account::AccountState& state,
                                                                       const LocalAgent& agent);
// The same, also checked to be the computer and registration the page means.
boost::asio::awaitable<OwnerResult<supervisor::AgentConnection>> local_access_selection(
    account::AccountState& state, const LocalAgent& agent, std::string computer_id,
    std::string registration_epoch);

// This computer's agent fingerprint, or nothing; never fails.
boost::asio::awaitable<std::optional<std::string>> existing_local_fingerprint(
    const LocalAgent& agent);

// The commands.
boost::asio::awaitable<OwnerResult<support::json::Value>> account_computers(
    account::AccountState& state, const LocalAgent& agent);
boost::asio::awaitable<OwnerResult<support::json::Value>> devices(account::AccountState& state,
                                                                  std::string computer_id);
boost::asio::awaitable<OwnerResult<void>> revoke(account::AccountState& state,
                                                 std::string computer_id,
                                                 std::string registration_epoch,
                                                 std::string grant_id);
boost::asio::awaitable<OwnerResult<support::json::Value>> owner_requests(
    account::AccountState& state, const LocalAgent& agent);
boost::asio::awaitable<OwnerResult<void>> decide(account::AccountState& state,
                                                 const LocalAgent& agent, std::string request_id,
                                                 std::string binding_digest, bool approve);
boost::asio::awaitable<OwnerResult<support::json::Value>> local_context(
    account::AccountState& state, const LocalAgent& agent);
boost::asio::awaitable<OwnerResult<support::json::Value>> local_devices(
    account::AccountState& state, const LocalAgent& agent, std::string computer_id,
    std::string registration_epoch);
boost::asio::awaitable<OwnerResult<void>> local_revoke(account::AccountState& state,
                                                       const LocalAgent& agent,
                                                       std::string computer_id,
                                                       std::string registration_epoch,
                                                       std::string grant_id);

}  // namespace orbivel_desktop::computers::access
