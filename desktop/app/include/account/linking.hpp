// Linking this computer's agent to the signed-in account. Each time the supervisor hands out a
// running agent, register_local starts one background run that reads the agent's link state
// through its owner API, has it start an enrollment when it is not linked, approves the pending
// enrollment on the control plane as the signed-in account, asks the agent to synchronise, and
// repeats until the agent is linked to this account, the account changes or the time runs out.
// Runs never overlap: each holds registration_lock from start to end.
//
// Also desktop_account_verify: does the control plane still accept the saved account?
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "account/account.hpp"
#include "supervisor/records.hpp"
#include "support/async/lock.hpp"
#include "support/error.hpp"
#include "support/json/value.hpp"

namespace orbivel_desktop::account {

inline constexpr std::string_view kRegistrationEvent = "desktop-computer-registration";
inline constexpr std::string_view kLinkedElsewhere =
    "This computer is linked to another Orbivel account. Existing LAN access is still available.";
inline constexpr std::string_view kSetupNeedsAttention = "Agent account setup needs attention.";

struct LinkingSettings {
  std::chrono::steady_clock::duration limit = std::chrono::seconds(660);
  std::chrono::steady_clock::duration progress_pause = std::chrono::seconds(5);  // steady pace
  // The first pause after the agent was asked to act; it doubles up to the steady pace.
  std::chrono::steady_clock::duration settle_pause = std::chrono::milliseconds(100);
  std::chrono::steady_clock::duration owner_time = std::chrono::seconds(8);
};

using OwnerCall = std::function<boost::asio::awaitable<support::Result<support::json::Value>>(
    const supervisor::AgentConnection&, std::string method, std::string path)>;

// What a run works with. Empty members take the real ones: the owner API over TLS, the
// runtime's timers and the monotonic clock.
struct LinkingHost {
  // The registration event to every window; its failure is the host's to swallow.
  std::function<void(const support::json::Value&)> emit;
  OwnerCall owner;
  // Waits; false when the wait was cancelled.
  std::function<boost::asio::awaitable<bool>(std::chrono::steady_clock::duration)> pause;
  std::function<std::chrono::steady_clock::time_point()> now;
  LinkingSettings settings;
};

// The approval of a pending enrollment.
struct Approval {
  std::string path;
  support::json::Value body;
};

// Starts a run on a new strand of `executor` unless the connection carries no owner credential;
// never blocks.
void register_local(boost::asio::any_io_executor executor, std::shared_ptr<AccountState> state,
                    std::shared_ptr<const LinkingHost> host,
                    supervisor::AgentConnection connection);

// The run itself, for callers that wait for it; `generation` is the counter's value when it was
// asked for.
boost::asio::awaitable<void> registration_run(std::shared_ptr<AccountState> state,
                                              std::shared_ptr<const LinkingHost> host,
                                              supervisor::AgentConnection connection,
                                              std::uint64_t generation);

// One owner-API request of the linking run: "{}" as the body, a 16 KiB reply.
boost::asio::awaitable<support::Result<support::json::Value>> owner(
    const supervisor::AgentConnection& connection, std::string method, std::string path,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(8));

// Checks a pending status object against the agent's fingerprint.
support::Result<Approval> approval(const support::json::Value& status,
                                   std::string_view fingerprint);

// `lock`, held, while the account generation is still `generation`; released and nothing once
// it moved (or the lock went away).
boost::asio::awaitable<std::optional<support::async::AsyncLock::Guard>> generation_guard(
    AccountState& state, support::async::AsyncLock& lock, std::uint64_t generation);

// desktop_account_verify.
boost::asio::awaitable<support::Result<void>> verify(AccountState& state);

}  // namespace orbivel_desktop::account
