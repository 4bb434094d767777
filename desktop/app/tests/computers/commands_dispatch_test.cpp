// The saved-computer commands as the page calls them: through the dispatcher, arguments in,
// JSON text or one sentence out.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "fixtures.hpp"
#include "main/computers_commands.hpp"
#include "shell/app.hpp"
#include "support/json/parse.hpp"

namespace computers = orbivel_desktop::computers;
namespace main = orbivel_desktop::main;
namespace shell = orbivel_desktop::shell;
namespace json = support::json;

namespace {

// Drives the saved-computer commands through a real dispatcher and compares the exact text that
// comes back. Each test first registers the commands with the account state and the certificate
// inspection it needs, then sends invocations through call, which blocks until the answer arrives.
// The credential store lives in memory and is shared with the account state, so an account saved
// straight into it counts as signed in for the commands.
class ComputersCommands : public ::testing::Test {
 protected:
  main::Result call(std::string command, json::Object args) {
    std::promise<main::Result> answered;
    shell::Invocation invocation;
    invocation.command = std::move(command);
    invocation.args = std::move(args);
    invocation.window = "main";
    // Dispatch has to return true even for a command that then fails: the failure travels in the
    // Result, as the refused save in the second test shows.
    EXPECT_TRUE(dispatcher_.dispatch(std::move(invocation),
                                     [&](main::Result r) { answered.set_value(std::move(r)); }));
    auto future = answered.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
  }

  // Declaration order matters: the dispatcher is built from app_, and accounts_ takes both store_
  // and the executor of app_, so these must be initialized first and destroyed last.
  shell::App app_{shell::AppSettings{"app.orbivel.ComputersCommandsTest"}};
  main::Dispatcher dispatcher_{app_};
  std::shared_ptr<orbivel_desktop::account::MemoryCredentialStore> store_ =
      std::make_shared<orbivel_desktop::account::MemoryCredentialStore>();
  std::shared_ptr<orbivel_desktop::account::AccountState> accounts_ =
      std::make_shared<orbivel_desktop::account::AccountState>(
          orbivel_desktop::account::AccountEnvironment{store_, app_.blocking_executor(), {}});
};

// The coroutine reads pem from the closure, not from its own frame, so the returned function must
// outlive the awaitable it hands out.
computers::InspectCertificate presents(std::string pem) {
  return
      [pem](std::string, std::optional<std::string>)
          -> boost::asio::awaitable<support::Result<std::string>> { co_return pem; };
}

TEST_F(ComputersCommands, SaveListForgetRoundTrip) {
  (void)orbivel_desktop::account::save(*store_, computers::testing::account_named("acct_1"));
  main::register_computers_commands(dispatcher_, {accounts_, presents(std::string(64, 'b'))});

  // The name goes in with spaces around it and comes back trimmed, as "Studio".
  auto saved = call("desktop_computers_save", {{"name", " Studio "},
                                               {"address", "studio.local"},
                                               {"token", "tok"},
                                               {"retrust", false},
                                               {"id", nullptr}});
  ASSERT_TRUE(saved) << saved.error().message;
  auto summary = json::parse(*saved).value();
  const std::string id = *summary.find("id")->if_string();
  // The id is made during the save, so it is taken from the answer itself; comparing the whole
  // text also shows that the token is not echoed.
  EXPECT_EQ(*saved, R"({"address":"studio.local","id":")" + id + R"(","name":"Studio"})");

  EXPECT_EQ(call("desktop_computers_list", {}).value(), "[" + *saved + "]");
  EXPECT_EQ(call("desktop_computers_forget", {{"id", id}}).value(), "null");
  EXPECT_EQ(call("desktop_computers_list", {}).value(), "[]");
  // Forgetting is not idempotent: the second call with the same id is an error, not another
  // "null".
  EXPECT_EQ(call("desktop_computers_forget", {{"id", id}}).error().message,
            "Computer no longer exists.");
}

TEST_F(ComputersCommands, WithoutACertificateInspectionSavingIsNotOffered) {
  main::register_computers_commands(dispatcher_, {accounts_, {}});
  EXPECT_EQ(call("desktop_computers_list", {}).error().message, "Sign in to Orbivel first.");
  // Nobody is signed in here either, yet the answer is about availability, so that check comes
  // before the account check.
  auto saved = call("desktop_computers_save", {{"name", "n"}, {"address", "a"}, {"retrust", true}});
  EXPECT_EQ(saved.error().message, "desktop_computers_save is not available in this build.");
}

}  // namespace
