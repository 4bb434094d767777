// QR pairing invitations of this computer's agent. A window asks the agent for an invitation,
// shows it as a link (the page draws the QR code), watches the claim the scanning device makes
// at the agent and approves or rejects it. Each window has at most one open invitation, a Flow;
// the desktop deletes it on the agent when the window starts another, reloads or closes, and on
// sign-out, quit and update installation.
//
// The invitation's secret travels only in the link handed to the calling window; the owner token
// only in the owner requests. Neither is logged or sent as an event.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "account/account.hpp"
#include "supervisor/records.hpp"
#include "support/async/lock.hpp"
#include "support/error.hpp"
#include "support/json/value.hpp"

namespace orbivel_desktop::pairing {

template <typename T>
using Result = support::Result<T>;

inline constexpr std::string_view kLinkPrefix = "orbivel://pair/v2#";
inline constexpr std::string_view kDefaultName = "My computer";
inline constexpr std::size_t kMaxNameCharacters = 60;
inline constexpr std::size_t kMaxAddresses = 16;

inline constexpr std::string_view kSetupClosed = "Pairing setup was closed.";
inline constexpr std::string_view kFlowClosed =
    "Pairing setup was closed. Create a new invitation.";
inline constexpr std::string_view kNoOwnerControl =
    "The local Agent must provide private owner control for pairing.";

// One open invitation.
struct Flow {
  std::string account_id;  // the saved account when it was created
  std::string id;
  supervisor::AgentConnection connection;  // later requests about it go here
};

// What pairing needs from the application around it.
struct PairingHost {
  // Waits for the update-operation lock and answers it held; null when the application is
  // closing (the lock is released then).
  std::function<boost::asio::awaitable<std::shared_ptr<void>>()> hold_operation;
  // Whether the window is visible; nothing when that cannot be told (the window is gone).
  std::function<boost::asio::awaitable<std::optional<bool>>(std::string label)> window_visible;
  // Starts this computer's agent, or attaches to the running one.
  std::function<boost::asio::awaitable<Result<supervisor::AgentConnection>>()> start_agent;
  // An environment variable of the host; the process environment when empty.
  std::function<std::optional<std::string>(std::string_view name)> environment;
  std::chrono::steady_clock::duration request_time = std::chrono::seconds(8);
};

class PairingState {
 public:
  PairingState(std::shared_ptr<account::AccountState> accounts, PairingHost host);
  PairingState(const PairingState&) = delete;
  PairingState& operator=(const PairingState&) = delete;

  // desktop_pairing_start: {"expiresAt", "id", "invitation"}.
  boost::asio::awaitable<Result<support::json::Value>> start(std::string window);
  // desktop_pairing_status: the agent's status object of the window's invitation.
  boost::asio::awaitable<Result<support::json::Value>> status(std::string window, std::string id);
  // desktop_pairing_decide: approves or rejects the claim; the agent's status object.
  boost::asio::awaitable<Result<support::json::Value>> decide(std::string window, std::string id,
                                                              std::string request_id, bool approve);
  // desktop_pairing_cancel: deletes the window's invitation when it is this one.
  boost::asio::awaitable<void> cancel(std::string window, std::string id);

  // The window reloaded or closed.
  boost::asio::awaitable<void> cancel_window(std::string label);
  // Sign-out, quit, update installation: every invitation, deleted at once.
  boost::asio::awaitable<void> cancel_all();

  // The id of the window's invitation, for tests (never waits).
  std::optional<std::string> flow_id(const std::string& label);

 private:
  boost::asio::awaitable<Result<support::json::Value>> owner_request(
      std::string window, std::string id, std::optional<support::json::Value> decision);
  boost::asio::awaitable<void> cancel_flow(Flow flow);

  std::shared_ptr<account::AccountState> accounts_;
  PairingHost host_;
  support::async::AsyncLock mutex_;
  std::map<std::string, Flow, std::less<>> flows_;  // under mutex_
};

// One owner request about pairing: 8 s, a 4 KiB reply, the statuses mapped to their sentences.
boost::asio::awaitable<Result<support::json::Value>> request(
    const supervisor::AgentConnection& connection, std::string method, std::string path,
    const support::json::Value& body,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(8));

// 32 characters, each 0-9 or a-f.
bool valid_id(std::string_view text);

// COMPUTERNAME, else HOSTNAME, without control characters, at most 60 characters; "My computer"
// when neither leaves a name.
std::string device_name(const std::function<std::optional<std::string>(std::string_view)>& env);

// "orbivel://pair/v2#" and the unpadded base64url of the sorted compact payload.
std::string invitation_text(const supervisor::AgentConnection& connection, std::string_view name,
                            std::string_view id, std::string_view secret, std::uint64_t expires_at);

}  // namespace orbivel_desktop::pairing
