// Every command body the desktop serves, registered on one dispatcher. The desktop program and
// the test bridge both call register_all, so the bridge answers with exactly the bodies the
// window runs; a part adds its commands here, one register call each.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "account/credential_store.hpp"
#include "account/hosted.hpp"
#include "account/sign_in.hpp"
#include "context/app_configuration.hpp"
#include "main/dispatcher.hpp"
#include "shell/app.hpp"
#include "support/expected.hpp"
#include "transport/transport.hpp"
#include "updates/updates.hpp"

namespace orbivel_desktop::main {

// What the bodies work with that differs between the program and the bridge.
struct Services {
  // Where the hosted account is kept: the system's credential store in the program.
  std::shared_ptr<account::CredentialStore> credentials;
  // Opens a web address in the system browser (the raw text given); the failure sentence.
  std::function<support::Expected<void, std::string>(std::string_view url)> open_url;
  // The hosted account's control plane and the trust it is reached with: the build's own in the
  // program; a test's stand-in in the bridge.
  account::hosted::Settings hosted;
  // The browser sign-in's callback listener: the identity provider's registered port in the
  // program.
  account::SignInSettings sign_in;
  // Whether a window's page is visible (nothing when it is gone): the program's own windows
  // when unset; the bridge, whose pages stand outside any window, says so itself.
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
};

// Registers the bodies and the state objects they share on `app`. Before the event loop runs.
void register_all(shell::App& app, Dispatcher& dispatcher, Services services);

// Which command a page may call, by the context's permission set: each window has one web view,
// named as the window.
shell::Admission page_admission(std::shared_ptr<const context::ApplicationContext> context);

}  // namespace orbivel_desktop::main
