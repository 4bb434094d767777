// The desktop's composition: every part built once, in the order they depend on one another,
// and every command body registered on one dispatcher. The desktop program and the test bridge
// both assemble through here, so the bridge answers with exactly the bodies the window runs; a
// part adds its state to Parts and its commands here, one register call each.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "account/credential_store.hpp"
#include "account/hosted.hpp"
#include "account/sign_in.hpp"
#include "context/app_configuration.hpp"
#include "main/context.hpp"
#include "main/desktop_commands.hpp"
#include "main/dispatcher.hpp"
#include "main/parts.hpp"
#include "shell/app.hpp"
#include "supervisor/supervisor.hpp"
#include "support/expected.hpp"
#include "transport/transport.hpp"
#include "updates/updates.hpp"

namespace orbivel_desktop::main {

// What the parts are built with that differs between the program and the bridge.
struct Services {
  // Where the hosted account is kept: the system's credential store in the program.
  std::shared_ptr<account::CredentialStore> credentials;
  // Opens a web address in the system browser (the raw text given); the failure sentence.
  std::function<support::Result<void>(std::string_view url)> open_url;
  // The hosted account's control plane and the trust it is reached with: the build's own in the
  // program; a test's stand-in in the bridge.
  account::hosted::Settings hosted;
  // The browser sign-in's callback listener: the identity provider's registered port in the
  // program.
  account::SignInSettings sign_in;
  // Whether a window's page is visible (nothing when it is gone): the program's own windows
  // when unset.
  std::function<boost::asio::awaitable<std::optional<bool>>(std::string label)> window_visible;
  // How many windows are open, for the update readiness: the program's own windows when unset;
  // the bridge counts the pages connected to it.
  std::function<boost::asio::awaitable<std::uint32_t>()> window_count;
  // The release catalog, the running version, the installation kind and the updater's public
  // key: the build's own in the program.
  updates::UpdateSettings updates;
  // The bridge's test setting of the same name in PairingCommandSettings; off in the program.
  bool invite_on_listener = false;
  // The page's sockets' limits: the defaults in the program.
  transport::TransportSettings transport;
  // The local agent's supervision: the agent found beside the program when unset.
  std::optional<supervisor::SupervisorSettings> agent;
  // The identifier and the configured window.
  DesktopContext context;
  // The window's own commands and the lifecycle (tray, close to the background, the orderly
  // quit): the program's only, as they need its windows. Unset, there are none.
  std::optional<DesktopCommandsSettings> desktop;
};

// Builds the parts on `app`, registers every command body on the dispatcher it makes, and makes
// that dispatcher the app's command handler. The app keeps the parts as long as itself. Before
// the event loop runs, on the main thread.
Parts assemble(shell::App& app, Services services);

// Which command a page may call, by the context's permission set: each window has one web view,
// named as the window.
shell::Admission page_admission(std::shared_ptr<const context::ApplicationContext> context);

}  // namespace orbivel_desktop::main
