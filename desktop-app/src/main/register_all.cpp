/*
 * Connects the program's services to the dispatcher, one group of commands at a time. register_all
 * sets the order, and each helper builds the state its commands share and hands it to the app.
 * Code that needs another group's state asks the app for it when a call arrives, so transport can
 * be registered before the account it will look up. page_admission stands apart: it turns the
 * permission set into the check applied to a page's calls.
 */
#include "main/register_all.hpp"

#include <utility>

#include "account/account.hpp"
#include "computers/route.hpp"
#include "computers/transport_route.hpp"
#include "context/permission_set.hpp"
#include "main/access_commands.hpp"
#include "main/account_commands.hpp"
#include "main/agent_commands.hpp"
#include "main/computers_commands.hpp"
#include "main/pairing_commands.hpp"
#include "main/transport_commands.hpp"
#include "main/update_commands.hpp"
#include "supervisor/supervisor.hpp"
#include "transport/connect.hpp"
#include "transport/transport.hpp"

namespace orbivel_desktop::main {

namespace {

// The URL must pass check_authentication_url before the opener sees it. A missing opener and one
// that fails give the page the same sentence.
void register_browser(
    Dispatcher& dispatcher,
    std::function<support::Expected<void, std::string>(std::string_view)> open_url) {
  dispatcher.set_sync("desktop_open_authentication_url",
                      [open = std::move(open_url)](Call& call) -> Result {
                        const std::string& url = call.args.string("url");
                        if (auto checked = check_authentication_url(url); !checked) {
                          return failure(checked.error());
                        }
                        if (!open || !open(url)) return failure("Could not open browser");
                        return ok_null();
                      });
}

// Declared here because register_account uses it ahead of its definition.
computers::InspectCertificate inspect_certificate();

// Creates the single AccountState that the account, computers, access and pairing commands share.
// It is also managed by the app, which is where the saved_computer source in register_transport
// finds it.
void register_account(shell::App& app, Dispatcher& dispatcher,
                      std::shared_ptr<account::CredentialStore> credentials,
                      account::Opener open_url, account::hosted::Settings hosted,
                      account::SignInSettings sign_in, PairingCommandSettings pairing) {
  auto accounts = std::make_shared<account::AccountState>(account::AccountEnvironment{
      std::move(credentials), app.blocking_executor(), std::move(hosted)});
  app.manage(accounts);
  AccountCommandHooks hooks;
  hooks.open_url = std::move(open_url);
  hooks.sign_in = sign_in;
  // Sign-out deletes every pairing invitation before the account goes.
  hooks.cancel_pairing = [&app]() { return cancel_all_pairing(app); };
  hooks.close_sockets = [&app]() -> boost::asio::awaitable<void> {
    // The sockets are looked up at sign-out rather than captured, so a missing Transport just
    // means nothing to close.
    if (auto sockets = app.state<transport::Transport>()) sockets->close_matching(std::nullopt);
    // With no co_await in the body, this co_return is what makes the lambda a coroutine.
    co_return;
  };
  register_account_commands(dispatcher, app, accounts, std::move(hooks));
  // Saved computers live in the account's vault.
  register_computers_commands(dispatcher, {accounts, inspect_certificate(), {}});
  // Access requests to other computers of the account, saved in the same vault.
  register_access_commands(dispatcher, accounts);
  // This computer's agent as its owner uses it: owner views, pairing, linking.
  register_pairing_commands(dispatcher, app, accounts, std::move(pairing));
}

computers::InspectCertificate inspect_certificate() {
  return [](std::string address, std::optional<std::string> pin) {
    return transport::inspect_certificate(std::move(address), std::move(pin));
  };
}

// The page's sockets and transfers. Every pin comes from the shell's own records: the local
// agent's from the supervisor (which refuses a certificate that is not its agent's), a saved
// computer's from the vault (its route refuses a certificate other than the saved one).
void register_transport(shell::App& app, Dispatcher& dispatcher,
                        transport::TransportSettings settings) {
  // These callbacks run per connection and hold only a reference to the app, so the app must
  // outlive the Transport that owns them.
  transport::TransportSources sources;
  sources.local_agent = [&app](std::string address, std::optional<std::string> pin, bool local)
      -> boost::asio::awaitable<support::Expected<transport::DirectRoute, std::string>> {
    // An address not marked local goes through with the page's address and pin unchanged; only a
    // local one needs the supervisor.
    if (!local) co_return transport::DirectRoute{std::move(address), std::move(pin)};
    auto agent = app.state<supervisor::AgentSupervisor>();
    if (!agent)
      co_return support::unexpected(std::string("The local Agent endpoint is unavailable."));
    // The supervisor returns the address to dial, which replaces the one asked for. pin is copied
    // here because the route below still needs it.
    auto dialed = co_await agent->transport_address(std::move(address), pin, true);
    if (!dialed) co_return support::unexpected(dialed.error());
    co_return transport::DirectRoute{std::move(*dialed), std::move(pin)};
  };
  sources.saved_computer = [&app](std::string id, std::optional<std::string> pin)
      -> boost::asio::awaitable<support::Expected<transport::Route, std::string>> {
    // Found at call time: register_account manages this state only after register_transport has
    // returned.
    auto accounts = app.state<account::AccountState>();
    if (!accounts) co_return support::unexpected(std::string("No account is signed in."));
    // The id is finished with and moved, while pin is copied because transport_route takes it
    // afterwards.
    auto routed =
        co_await computers::route(*accounts, inspect_certificate(), {}, std::move(id), pin);
    if (!routed) co_return support::unexpected(routed.error());
    co_return computers::transport_route(std::move(*routed), std::move(pin));
  };
  sources.relay_hello = computers::relay_hello;
  auto sockets = transport::Transport::make(app.executor(), std::move(settings), std::move(sources));
  // Managed as well as given to the commands, so that sign-out can reach the same sockets through
  // the app.
  app.manage(sockets);
  register_transport_commands(dispatcher, std::move(sockets));
}

}  // namespace

// Takes services by value and empties it as it goes. open_url has three users, the browser
// command, the account and the updates, so it is copied each time; moving it at an earlier step
// would leave the later ones without an opener.
void register_all(shell::App& app, Dispatcher& dispatcher, Services services) {
  register_browser(dispatcher, services.open_url);
  register_agent_commands(dispatcher, app);
  register_transport(app, dispatcher, std::move(services.transport));
  register_account(app, dispatcher, std::move(services.credentials), services.open_url,
                   std::move(services.hosted), services.sign_in,
                   {std::move(services.window_visible), services.invite_on_listener});
  // After the agent commands: the installation stops and restarts their supervisor.
  updates::UpdateHooks update_hooks;
  update_hooks.open_url = services.open_url;
  update_hooks.window_count = std::move(services.window_count);
  register_update_commands(dispatcher, app, std::move(services.updates), std::move(update_hooks));
}

// The returned check owns a share of the context, so it stays usable after the caller lets go of
// its own. The window's name fills both name fields of the call. nullopt admits; a string refuses
// with that message.
shell::Admission page_admission(std::shared_ptr<const context::ApplicationContext> context) {
  return [context = std::move(context)](std::string_view window, std::string_view origin,
                                        std::string_view command) -> std::optional<std::string> {
    auto admitted =
        context->permissions.admit(context::CommandCall{command, window, window, origin, {}});
    if (admitted) return std::nullopt;
    return admitted.error().message;
  };
}

}  // namespace orbivel_desktop::main
