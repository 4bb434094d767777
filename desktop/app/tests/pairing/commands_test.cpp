// The commands as the page calls them, registered by assemble as the program and the bridge
// register them: arguments in, JSON text or one sentence out.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "account/account.hpp"
#include "main/register_all.hpp"
#include "shell/app.hpp"

namespace orbivel_desktop::main {
namespace {

namespace json = support::json;

// Sends commands by name through the dispatcher that assemble returns and checks the JSON text or
// the sentence that comes back. The fixture supplies an in-memory credential store and a window
// that is always reported visible, so a test chooses between signed out and signed in by what it
// saves in that store. The call helper turns the dispatcher's callback into a blocking answer.
// Most checks expect a refusal, because a refusal with the command's own sentence already proves
// that its body ran.
class PairingCommands : public ::testing::Test {
 protected:
  PairingCommands() {
    Services services;
    services.credentials = store_;
    services.window_visible = [](std::string) -> boost::asio::awaitable<std::optional<bool>> {
      co_return true;
    };
    parts_ = assemble(app_, std::move(services));
  }

  // Blocks until the command answers. The promise keeps a reply that arrives before get_future, so
  // immediate and later answers both work. A timeout only records a failure: get() goes on
  // waiting, which also keeps the promise alive for the callback that refers to it.
  Result call(std::string command, json::Object args) {
    std::promise<Result> answered;
    shell::Invocation invocation;
    invocation.command = std::move(command);
    invocation.args = std::move(args);
    invocation.window = "main";
    EXPECT_TRUE(parts_.dispatcher->dispatch(std::move(invocation),
                                            [&](Result r) { answered.set_value(std::move(r)); }));
    auto future = answered.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }

  shell::App app_{shell::AppSettings{"app.orbivel.PairingCommandsTest"}};
  Parts parts_;
  // Its initialiser runs before the constructor body, so the store exists when the services copy
  // the pointer, although it is declared last.
  std::shared_ptr<account::MemoryCredentialStore> store_ =
      std::make_shared<account::MemoryCredentialStore>();
};

TEST_F(PairingCommands, EveryCommandHasItsBody) {
  const std::string signed_out = "Sign in to Orbivel first.";
  EXPECT_EQ(call("desktop_account_verify", {}).error().message, signed_out);
  EXPECT_EQ(call("desktop_account_computers", {}).error().message, signed_out);
  EXPECT_EQ(call("desktop_access_owner_requests", {}).error().message, signed_out);
  EXPECT_EQ(call("desktop_local_access_context", {}).error().message, signed_out);
  // No identity complaint here, even with ids as short as "c" and "e": the missing account is
  // reported first.
  EXPECT_EQ(call("desktop_local_access_devices", {{"computerId", "c"}, {"registrationEpoch", "e"}})
                .error()
                .message,
            signed_out);
  // Here the order is the other way round: the arguments are checked before the account, so a
  // malformed id is reported even when signed out.
  EXPECT_EQ(call("desktop_access_devices", {{"computerId", "C"}}).error().message,
            "Invalid computer or request identity.");
  EXPECT_EQ(call("desktop_access_revoke",
                 {{"computerId", "c"}, {"registrationEpoch", "e"}, {"grantId", "g"}})
                .error()
                .message,
            "Invalid computer or request identity.");
  EXPECT_EQ(
      call("desktop_access_decide", {{"requestId", "r"}, {"bindingDigest", "d"}, {"approve", true}})
          .error()
          .message,
      "Invalid computer or request identity.");
  EXPECT_EQ(call("desktop_local_access_revoke",
                 {{"computerId", "c"}, {"registrationEpoch", "e"}, {"grantId", "g"}})
                .error()
                .message,
            "Invalid computer or request identity.");

  EXPECT_EQ(call("desktop_pairing_start", {}).error().message, signed_out);
  // Thirty-two lowercase hex digits make a well-formed id, so the call gets as far as the account
  // check.
  EXPECT_EQ(call("desktop_pairing_status", {{"id", std::string(32, 'a')}}).error().message,
            signed_out);
  // The invitation id is well formed but the request id is in capitals, and that is refused before
  // the account is looked at.
  EXPECT_EQ(
      call("desktop_pairing_decide",
           {{"id", std::string(32, 'a')}, {"requestId", std::string(32, 'B')}, {"approve", true}})
          .error()
          .message,
      "Invalid pairing request.");
  // Cancelling an unknown invitation succeeds with null, even signed out, so closing twice does no
  // harm to the page.
  EXPECT_EQ(call("desktop_pairing_cancel", {{"id", "anything"}}).value(), "null");
}

TEST_F(PairingCommands, StatusOfAnInvitationTheWindowDoesNotHoldSendsNothing) {
  account::SavedAccount a;
  a.account = {"acct_0001", "user@example.test"};
  a.refresh_token = "rt";
  a.session_token = "st";
  a.expires_at = 1'900'000'000'000;
  a.configuration = {"client", "https://id.example.test/authorize",
                     "https://id.example.test/token"};
  // Written to the store the commands share, which makes them signed in without a sign-in
  // exchange.
  ASSERT_TRUE(account::save(*store_, a));
  // With a saved account and a well-formed id, the only reason left to refuse is that this window
  // opened no such invitation.
  EXPECT_EQ(call("desktop_pairing_status", {{"id", std::string(32, 'a')}}).error().message,
            "Pairing setup was closed. Create a new invitation.");
}

}  // namespace
}  // namespace orbivel_desktop::main
