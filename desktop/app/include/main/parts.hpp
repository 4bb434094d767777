// The desktop's parts, built once at start-up by main::assemble and handed to every part that
// registers commands or hooks. Nothing looks a part up later: what a body or hook needs, it
// takes from here when it is registered.
//
// A member is null only where the program that assembled it has no such part: the test bridge
// has no lifecycle, as it has no tray and no quit of its own.
#pragma once

#include <memory>

#include "account/account.hpp"
#include "account/linking.hpp"
#include "main/context.hpp"
#include "main/dispatcher.hpp"
#include "main/update_state.hpp"
#include "main/windows.hpp"
#include "pairing/pairing.hpp"
#include "shell/app.hpp"
#include "shell/file_drop.hpp"
#include "shell/lifecycle.hpp"
#include "shell/presentations.hpp"
#include "supervisor/supervisor.hpp"
#include "support/async/watch.hpp"
#include "transport/transport.hpp"

namespace orbivel_desktop::main {

// Set once the quit begins: a registration run still waiting between its attempts ends then,
// rather than holding the runtime for the rest of its limit.
struct RegistrationClosing {
  support::async::WatchSender<bool> closing{false};
};

struct Parts {
  shell::App* app = nullptr;
  std::shared_ptr<Dispatcher> dispatcher;
  // The update-operation lock: the desktop's outermost.
  std::shared_ptr<UpdateState> updates;
  std::shared_ptr<const DesktopContext> context;
  std::shared_ptr<DesktopWindows> windows;
  // The hosted account and the linking of this computer's agent to it.
  std::shared_ptr<account::AccountState> accounts;
  std::shared_ptr<account::LinkingHost> linking;
  std::shared_ptr<RegistrationClosing> registration;
  std::shared_ptr<supervisor::AgentSupervisor> agent;
  // The page's sockets and transfers.
  std::shared_ptr<transport::Transport> sockets;
  std::shared_ptr<pairing::PairingState> pairings;
  // What a window's page may do with the files dropped on it, and its attachment presentations.
  std::shared_ptr<shell::FileDropAccess> drops;
  std::shared_ptr<shell::Presentations> presentations;
  // The tray, close to the background and the orderly quit (the program only).
  std::shared_ptr<shell::Lifecycle> lifecycle;
};

}  // namespace orbivel_desktop::main
