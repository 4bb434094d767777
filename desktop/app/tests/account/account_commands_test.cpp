// The account's commands through the dispatcher, as the page calls them.
#include <gtest/gtest.h>

#include <future>

#include "browser.hpp"
#include "fixtures.hpp"
#include "main/account_commands.hpp"
#include "main/dispatcher.hpp"
#include "shell/app.hpp"
#include "support/json/write.hpp"

namespace orbivel_desktop::account {
namespace {

namespace json = support::json;

// Runs the account commands through a dispatcher against a local control plane and a scripted
// browser. The constructor registers the commands with two hooks that only count their runs, and
// call() turns each asynchronous answer into one string to compare. The test is a single sequence
// over one shared store and account state, so each step depends on those before it.
struct AccountCommands : ::testing::Test {
  AccountCommands() {
    main::AccountCommandHooks hooks;
    hooks.open_url = browser.opener();
    hooks.sign_in.port = 0;
    hooks.cancel_pairing = [this]() -> boost::asio::awaitable<void> {
      ++pairings_cancelled;
      co_return;
    };
    hooks.close_sockets = [this]() -> boost::asio::awaitable<void> {
      ++sockets_closed;
      co_return;
    };
    main::register_account_commands(dispatcher, app, accounts, std::move(hooks));
  }

  // "ok <json>" or "error <json>".
  std::string call(std::string command, json::Value args = json::Object{}) {
    // The callback captures this promise by reference, which holds because get() below blocks
    // until the callback has set it; an answer that never came would hang the test.
    std::promise<main::Result> answered;
    auto answer = answered.get_future();
    shell::Invocation invocation;
    invocation.command = std::move(command);
    invocation.args = std::move(args);
    invocation.window = "main";
    EXPECT_TRUE(dispatcher.dispatch(std::move(invocation),
                                    [&](main::Result r) { answered.set_value(std::move(r)); }));
    const main::Result result = answer.get();
    // A success already holds JSON text and is appended as it is, while an error message is plain
    // text and gains its quotes here.
    return result ? "ok " + *result
                  : "error " + support::json::to_text(support::json::Value(result.error().message));
  }

  // Declared before the browser, which keeps a reference to its plane and joins its threads when
  // destroyed.
  testing::TlsControlPlane stand_in;
  testing::Browser browser{stand_in.plane};
  shell::App app{shell::AppSettings{"app.orbivel.AccountCommandsTest"}};
  main::Dispatcher dispatcher{app};
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<AccountState> accounts = std::make_shared<AccountState>(
      AccountEnvironment{store, app.blocking_executor(), stand_in.settings()});
  std::atomic<int> pairings_cancelled = 0;
  std::atomic<int> sockets_closed = 0;
};

TEST_F(AccountCommands, SignInRestoreCancelAndSignOut) {
  EXPECT_EQ(call("desktop_account_restore"), "ok null");
  EXPECT_EQ(call("desktop_account_sign_in", json::Object{{"mode", "sideways"}}),
            R"(error "unknown")");

  const std::string account = R"(ok {"accountId":"acct_0001","email":"user@example.test"})";
  EXPECT_EQ(call("desktop_account_sign_in", json::Object{{"mode", "sign-in"}}), account);
  EXPECT_EQ(call("desktop_account_restore"), account);
  EXPECT_EQ(call("desktop_account_cancel"), "ok null");

  EXPECT_EQ(call("desktop_account_sign_out"), "ok null");
  EXPECT_EQ(pairings_cancelled, 1);
  EXPECT_EQ(sockets_closed, 1);
  EXPECT_EQ(call("desktop_account_restore"), "ok null");

  // With removal failing, sign-out reports the error and the socket count stays at 1, so that hook
  // does not run after a failed removal.
  store->set_faults({.remove = true});
  EXPECT_EQ(call("desktop_account_sign_out"),
            R"(error "Could not remove your account from the system credential store.")");
  EXPECT_EQ(sockets_closed, 1);
}

}  // namespace
}  // namespace orbivel_desktop::account
