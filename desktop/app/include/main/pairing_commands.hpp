// The commands of this computer's agent as its owner uses it: the account and owner views of
// device access, QR pairing invitations, desktop_account_verify; and the parts they run on. The
// window hook of main::install withdraws a window's invitation.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "account/account.hpp"
#include "account/linking.hpp"
#include "main/dispatcher.hpp"
#include "main/parts.hpp"
#include "pairing/pairing.hpp"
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

// The linking host: registration events to every window, and pauses between its attempts that
// end as soon as `closing` says the quit began.
std::shared_ptr<account::LinkingHost> make_linking(shell::App& app,
                                                   std::shared_ptr<RegistrationClosing> closing);

// The pairing invitations of `parts`' account, started with its agent under its
// update-operation lock.
std::shared_ptr<pairing::PairingState> make_pairings(const Parts& parts,
                                                     PairingCommandSettings settings = {});

void register_pairing_commands(const Parts& parts);

}  // namespace orbivel_desktop::main
