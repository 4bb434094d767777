/*
 * Registers the page's commands to restore, sign in, cancel and sign out, and connects the account
 * code to the app's windows. Sign-in and sign-out each get a host object of callbacks, through
 * which the account code reaches the opener, the windows and the caller's hooks. Account changes
 * may be announced off the main thread: announcer() posts them there, where MainThreadWindows
 * turns events into script calls in a page.
 */
#include "main/account_commands.hpp"

#include <utility>

#include "account/sign_out.hpp"
#include "host/shell_environment.hpp"
#include "main/windows.hpp"
#include "shell/window.hpp"
#include "support/json/write.hpp"
#include "support/log.hpp"

namespace orbivel_desktop::main {
namespace {

namespace json = support::json;

// The windows as the account sees them, used on the main thread only: an event reaches one
// window's page as a batch of one item.
class MainThreadWindows final : public account::WindowHost {
 public:
  explicit MainThreadWindows(shell::App& app) : app_(app) {}

  std::vector<std::string> window_labels() override { return app_.window_labels(); }

  void send_event(const std::string& label, std::string_view event,
                  const json::Value& payload) override {
    shell::Window* window = app_.window(label);
    // The label may belong to a window that has since closed; the event is then dropped.
    if (!window) return;
    // Event name and payload both pass through the JSON writer, so quotes inside them cannot end
    // the script's strings early. Event "x" with a null payload becomes
    // window.__orbivelReceive([{"event":"x","payload":null}]).
    std::string script = "window.__orbivelReceive([{\"event\":";
    json::write_string(event, script);
    script += ",\"payload\":";
    json::write(payload, script);
    script += "}])";
    // The outcome is ignored, so a page that cannot take the event does not disturb the sender.
    window->evaluate(script, [](support::Result<std::string>) {});
  }

 private:
  shell::App& app_;
};

// The posted task copies origin, because the caller's string may be gone by the time the main
// thread runs it. The app is held by reference and must outlive both the callback and the task.
std::function<void(const std::string&)> announcer(shell::App& app) {
  return [&app](const std::string& origin) {
    app.post_to_main([&app, origin] {
      MainThreadWindows windows(app);
      account::broadcast_change(windows, origin);
    });
  };
}

}  // namespace

void register_account_commands(Dispatcher& dispatcher, shell::App& app,
                               std::shared_ptr<account::AccountState> accounts,
                               AccountCommandHooks hooks) {
  dispatcher.set_async("desktop_account_restore",
                       [accounts](Call) -> boost::asio::awaitable<Result> {
                         auto restored = co_await account::restore(*accounts);
                         if (!restored) co_return failure(restored.error());
                         co_return ok(*restored);
                       });

  // One host serves all sign-in calls, and the handler's shared pointer keeps it alive after this
  // function returns.
  auto sign_in_host = std::make_shared<account::SignInHost>();
  // A hook given by the caller takes the place of the system opener.
  sign_in_host->open_url =
      hooks.open_url ? hooks.open_url : account::Opener(host::shell_environment::open_url);
  sign_in_host->announce_change = announcer(app);
  sign_in_host->show_window = [&app](const std::string& label) { windows::show(app, label); };
  sign_in_host->log = support::log::write_line;
  sign_in_host->settings = hooks.sign_in;
  dispatcher.set_async("desktop_account_sign_in",
                       [accounts, sign_in_host](Call call) -> boost::asio::awaitable<Result> {
                         // The sign-in is tied to the calling window's label, the same label that
                         // desktop_account_cancel hands to cancel_window().
                         auto account = co_await account::sign_in(
                             *accounts, *sign_in_host, call.window, call.args.string("mode"));
                         // The category is both the page's code and the failure's text.
                         if (!account) {
                           std::string category(account::failure_text(account.error()));
                           co_return failure(support::Error(category, category));
                         }
                         co_return ok(*account);
                       });

  dispatcher.set_async("desktop_account_cancel",
                       [accounts](Call call) -> boost::asio::awaitable<Result> {
                         co_await accounts->cancel_window(call.window);
                         co_return ok_null();
                       });

  auto sign_out_host = std::make_shared<account::SignOutHost>();
  sign_out_host->announce_change = announcer(app);
  // hooks is this function's own copy and these are its last uses, so the callbacks can be moved
  // out.
  sign_out_host->cancel_pairing = std::move(hooks.cancel_pairing);
  sign_out_host->close_sockets = std::move(hooks.close_sockets);
  dispatcher.set_async("desktop_account_sign_out",
                       [accounts, sign_out_host](Call call) -> boost::asio::awaitable<Result> {
                         auto signed_out =
                             co_await account::sign_out(*accounts, *sign_out_host, call.window);
                         if (!signed_out) co_return failure(signed_out.error());
                         co_return ok_null();
                       });
}

}  // namespace orbivel_desktop::main
