// The commands of this computer's agent as its owner uses it: the account and owner views of
// device access, QR pairing invitations, desktop_account_verify; and the hook that keeps them in
// step with the supervisor (every agent it hands out is linked to the signed-in account). The
// window hook of main::install withdraws a window's invitation.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "account/account.hpp"
#include "main/dispatcher.hpp"
#include "shell/app.hpp"
#include "supervisor/records.hpp"

namespace orbivel_desktop::main {

struct PairingCommandSettings {
  // Whether a window is visible, nothing when it is gone; the app's own windows when unset.
  std::function<boost::asio::awaitable<std::optional<bool>>(std::string label)> window_visible;
  // A test setting, for machines without a LAN: an invitation names the agent's own listener
  // when the agent reports no LAN address (off in the program).
  bool invite_on_listener = false;
};

// Registers PairingState and LinkingHost as state objects and the command bodies. The
// supervisor's register_local hook finds them through the app.
void register_pairing_commands(Dispatcher& dispatcher, shell::App& app,
                               std::shared_ptr<account::AccountState> accounts,
                               PairingCommandSettings settings = {});

// Deletes every open pairing invitation on the agent and waits for it: sign-out, quit and update
// installation call it.
boost::asio::awaitable<void> cancel_all_pairing(shell::App& app);

// The quit began: a registration run of this computer ends at its next pause between attempts
// (its wait for the registration lock ends with the runtime), not at the end of its limit.
void end_registration(shell::App& app);

// The supervisor's hook: links the agent it hands out to the signed-in account; returns at once.
void register_local(shell::App& app, const supervisor::AgentConnection& connection);

}  // namespace orbivel_desktop::main
