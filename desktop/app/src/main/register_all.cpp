#include "main/register_all.hpp"

#include <utility>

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
#include "main/window_operations.hpp"
#include "transport/connect.hpp"

namespace orbivel_desktop::main {

namespace {

void register_browser(Dispatcher& dispatcher,
                      std::function<support::Result<void>(std::string_view)> open_url) {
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

computers::InspectCertificate inspect_certificate() {
  return [](std::string address, std::optional<std::string> pin) {
    return transport::inspect_certificate(std::move(address), std::move(pin));
  };
}

// The hosted account's commands and those that keep their records in its vault.
void register_account(const Parts& parts, account::Opener open_url,
                      account::SignInSettings sign_in) {
  AccountCommandHooks hooks;
  hooks.open_url = std::move(open_url);
  hooks.sign_in = sign_in;
  // Sign-out deletes every pairing invitation before the account goes.
  hooks.cancel_pairing = [pairings = parts.pairings] { return pairings->cancel_all(); };
  hooks.close_sockets = [sockets = parts.sockets]() -> boost::asio::awaitable<void> {
    sockets->close_matching(std::nullopt);
    co_return;
  };
  register_account_commands(*parts.dispatcher, *parts.app, parts.accounts, std::move(hooks));
  // Saved computers live in the account's vault.
  register_computers_commands(*parts.dispatcher, {parts.accounts, inspect_certificate(), {}});
  // Access requests to other computers of the account, saved in the same vault.
  register_access_commands(*parts.dispatcher, parts.accounts);
}

// The page's sockets and transfers. Every pin comes from the shell's own records: the local
// agent's from the supervisor (which refuses a certificate that is not its agent's), a saved
// computer's from the vault (its route refuses a certificate other than the saved one).
std::shared_ptr<transport::Transport> make_transport(const Parts& parts,
                                                     transport::TransportSettings settings) {
  transport::TransportSources sources;
  sources.local_agent =
      [agent = parts.agent](
          std::string address, std::optional<std::string> pin,
          bool local) -> boost::asio::awaitable<support::Result<transport::DirectRoute>> {
    if (!local) co_return transport::DirectRoute{std::move(address), std::move(pin)};
    auto dialed = co_await agent->transport_address(std::move(address), pin, true);
    if (!dialed) co_return support::unexpected(dialed.error());
    co_return transport::DirectRoute{std::move(*dialed), std::move(pin)};
  };
  sources.saved_computer = [accounts = parts.accounts](std::string id,
                                                       std::optional<std::string> pin)
      -> boost::asio::awaitable<support::Result<transport::Route>> {
    auto routed =
        co_await computers::route(*accounts, inspect_certificate(), {}, std::move(id), pin);
    if (!routed) co_return support::unexpected(routed.error());
    co_return computers::transport_route(std::move(*routed), std::move(pin));
  };
  sources.relay_hello = computers::relay_hello;
  return transport::Transport::make(parts.app->executor(), std::move(settings), std::move(sources));
}

}  // namespace

Parts assemble(shell::App& app, Services services) {
  Parts parts;
  parts.app = &app;
  parts.dispatcher = std::make_shared<Dispatcher>(app);
  parts.updates = std::make_shared<UpdateState>();
  parts.context = std::make_shared<const DesktopContext>(std::move(services.context));
  parts.windows = std::make_shared<DesktopWindows>();
  parts.accounts = std::make_shared<account::AccountState>(account::AccountEnvironment{
      std::move(services.credentials), app.blocking_executor(), std::move(services.hosted)});
  parts.registration = std::make_shared<RegistrationClosing>();
  parts.linking = make_linking(app, parts.registration);
  parts.agent = make_agent(app, services.agent ? std::move(*services.agent) : program_agent(),
                           parts.accounts, parts.linking);
  parts.sockets = make_transport(parts, std::move(services.transport));
  parts.pairings =
      make_pairings(parts, {std::move(services.window_visible), services.invite_on_listener});
  parts.drops = std::make_shared<shell::FileDropAccess>();
  parts.presentations = std::make_shared<shell::Presentations>();
  if (services.desktop) parts.lifecycle = make_lifecycle(parts, *services.desktop);

  Dispatcher& dispatcher = *parts.dispatcher;
  register_browser(dispatcher, services.open_url);
  register_window_commands(parts);
  register_agent_commands(dispatcher, parts.agent, parts.updates);
  register_transport_commands(dispatcher, parts.sockets);
  register_account(parts, services.open_url, services.sign_in);
  // This computer's agent as its owner uses it: owner views, pairing, linking.
  register_pairing_commands(parts);
  updates::UpdateHooks update_hooks;
  update_hooks.state = parts.updates;
  // The installation stops and restarts the agent and withdraws every invitation first.
  update_hooks.agent = parts.agent;
  update_hooks.cancel_pairing = [pairings = parts.pairings] { return pairings->cancel_all(); };
  update_hooks.open_url = services.open_url;
  update_hooks.window_count = std::move(services.window_count);
  register_update_commands(dispatcher, app, std::move(services.updates), std::move(update_hooks));
  if (services.desktop) register_desktop_commands(parts, std::move(*services.desktop));

  app.set_command_handler(dispatcher.handler());
  // The handler refers to the dispatcher, and tasks still running at the end to the other parts.
  app.keep(std::make_shared<const Parts>(parts));
  return parts;
}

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
