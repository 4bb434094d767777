#include "main/register_all.hpp"

#include <utility>

#include "account/account.hpp"
#include "context/permission_set.hpp"
#include "main/account_commands.hpp"
#include "main/agent_commands.hpp"
#include "main/computers_commands.hpp"

namespace orbivel_desktop::main {

namespace {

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

void register_account(shell::App& app, Dispatcher& dispatcher,
                      std::shared_ptr<account::CredentialStore> credentials,
                      account::Opener open_url) {
  auto accounts = std::make_shared<account::AccountState>(account::AccountEnvironment{
      std::move(credentials), app.blocking_executor(), account::hosted::Settings{}});
  app.manage(accounts);
  AccountCommandHooks hooks;
  hooks.open_url = std::move(open_url);
  register_account_commands(dispatcher, app, accounts, std::move(hooks));
  // Saved computers live in the account's vault.
  register_computers_commands(dispatcher, {accounts, /*inspect=*/{}});
}

}  // namespace

void register_all(shell::App& app, Dispatcher& dispatcher, Services services) {
  register_browser(dispatcher, services.open_url);
  register_agent_commands(dispatcher, app);
  register_account(app, dispatcher, std::move(services.credentials), services.open_url);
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
