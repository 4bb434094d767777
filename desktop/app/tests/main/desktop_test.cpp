// The desktop's start-up, commands and windows under a real X server and session bus.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "account/credential_store.hpp"
#include "main/register_all.hpp"
#include "main/startup.hpp"
#include "main/update_state.hpp"
#include "main/windows.hpp"
#include "shell/app.hpp"
#include "shell/page_harness.hpp"
#include "support/encoding/uuid.hpp"
#include "support/json/parse.hpp"

// Runs the assembled desktop app with live windows: each fixture test calls start, which builds
// the services, installs the parts and waits for the main page, then sends commands through the
// page's script or works on the parts directly. Window requests run as tasks on the app while the
// test thread pumps the loop, so waits go through pump_until instead of blocking. One test starts
// this same binary again as a child process, where the helper test plays the second instance.
extern char** environ;

namespace main = orbivel_desktop::main;
namespace shell = orbivel_desktop::shell;
namespace account = orbivel_desktop::account;

namespace {

using orbivel_desktop::shell::testing::js;
using orbivel_desktop::shell::testing::page_seconds;
using orbivel_desktop::shell::testing::wait_for_page;

// Works as a switch and a value: unset, the helper test skips itself; set, it holds the
// application id to activate.
constexpr const char* second_launch_variable = "ORBIVEL_TEST_SECOND_LAUNCH_ID";

// The call's result as the page's JSON.stringify writes it (the key order the page sees), or
// "rejected: " and the failure's text ({code, message}).
std::string invoke(shell::Window& window, const std::string& cmd, const std::string& args) {
  // The arguments are pasted in as JavaScript source, not JSON, so callers may write unquoted keys
  // and single quotes. The await sits inside the try so that a rejected call becomes a string too.
  std::string text = js(window, "try { return JSON.stringify(await invoke('" + cmd + "', " + args +
                                    ")); } catch (e) { return 'rejected: ' + e.message; }");
  auto parsed = support::json::parse(text);
  // Parsing takes off the outer JSON layer that js adds. Text of another shape is kept in the
  // result, so a failed comparison shows what the page really answered.
  if (!parsed || !parsed->is_string()) return "unexpected: " + text;
  return *parsed->if_string();
}

class DesktopTest : public ::testing::Test {
 protected:
  // The id decides more than the bus name: one ending in ".local" also changes the data directory
  // and the window titles. Call this first in a test, since app_, parts_ and main_ are empty until
  // it has run.
  void start(std::string application_id) {
    // The process id in the path keeps test processes that run side by side out of each other's
    // files.
    root_ = std::filesystem::temp_directory_path() /
            ("orbivel-desktop-test-" + std::to_string(::getpid()));
    agent_data_ = root_ / "agent";
    // Made earlier with a looser mode: start-up must set it back.
    std::filesystem::create_directories(agent_data_ / "desktop");
    ::chmod((agent_data_ / "desktop").c_str(), 0755);

    main::Services services;
    services.context.application_id = application_id;
    services.context.window = shell::WindowConfig{"main", "index.html", "Orbivel"};
    main::Startup startup;
    startup.assets = std::make_shared<shell::DirectoryAssetSource>(ORBIVEL_SHELL_TEST_PAGES);
    startup.data_directory = [dir = agent_data_ / "desktop"] {
      return support::Result<std::filesystem::path>(dir);
    };
    app_ = std::make_unique<shell::App>(shell::AppSettings{application_id});
    services.credentials = std::make_shared<account::MemoryCredentialStore>();
    // Records the URL instead of opening a browser. The lock allows for the command running on
    // another thread than the test's.
    services.open_url = [this](std::string_view url) -> support::Result<void> {
      std::lock_guard lock(opened_mutex_);
      opened_.emplace_back(url);
      return {};
    };
    // The fixture keeps its own copy of the parts so that tests can look at the window records and
    // the update state behind the running app.
    parts_ = main::assemble(*app_, std::move(services));
    main::install(parts_, std::move(startup));
    auto started = app_->start();
    ASSERT_TRUE(started) << started.error().message;
    // Borrowed from the app: the pointer must not be used once app_ is reset.
    main_ = app_->window("main");
    ASSERT_NE(main_, nullptr);
    ASSERT_TRUE(wait_for_page(*main_));
  }

  void TearDown() override {
    // The app keeps the parts until its runtimes are joined; these copies go first.
    parts_ = {};
    app_.reset();
    // The error_code form reports a failed removal without throwing, so leftover files cannot fail
    // a test here.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Runs windows::request as a task and waits until it has returned.
  bool request_window() {
    // Atomic because the task sets it on a runtime thread while the test thread polls it.
    std::atomic<bool> done = false;
    // The coroutine reaches its captures through the lambda object, so the lambda has to be a
    // named local that stays in scope during the wait; spawning a temporary lambda's coroutine
    // would leave it reading a destroyed object.
    auto task = [this, &done]() -> boost::asio::awaitable<void> {
      co_await main::windows::request(parts_);
      done = true;
    };
    app_->spawn(task());
    return shell::pump_until([&] { return done.load(); }, page_seconds);
  }

  std::filesystem::path root_;
  std::filesystem::path agent_data_;
  std::unique_ptr<shell::App> app_;
  main::Parts parts_;
  shell::Window* main_ = nullptr;
  std::mutex opened_mutex_;
  std::vector<std::string> opened_;
};

TEST_F(DesktopTest, StartUpResetsTheDataDirectoryAndOpensTheMainWindow) {
  start("app.orbivel.DesktopTest");
  struct stat info {};
  ASSERT_EQ(::stat((agent_data_ / "desktop").c_str(), &info), 0);
  // The mask drops the file type and keeps the permission and special bits. The directory was made
  // with 0755, so 0700 shows that start-up changed it.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(app_->window_labels(), std::vector<std::string>{"main"});
  EXPECT_EQ(main_->title(), "Orbivel");
  EXPECT_EQ(main_->uri(), "orbivel://app/index.html");
  EXPECT_EQ(parts_.windows->last_focused(), "main");
  EXPECT_EQ(parts_.windows->storage(), agent_data_ / "desktop");
}

TEST_F(DesktopTest, ALocalBuildKeepsItsOwnDataAndSaysSoInTitles) {
  start("app.orbivel.DesktopTest.local");
  struct stat info {};
  // The local build works in a "local" directory below the one it was given, and that inner
  // directory has to be private as well.
  ASSERT_EQ(::stat((agent_data_ / "desktop" / "local").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(main_->title(), "Orbivel (Local)");
  // The request may add a window with a generated label, so the loop goes over whatever labels
  // exist instead of naming them.
  ASSERT_TRUE(request_window());
  for (const auto& label : app_->window_labels()) {
    EXPECT_EQ(app_->window(label)->title(), "Orbivel (Local)") << label;
  }
}

TEST_F(DesktopTest, TheWindowStateOfANormalFocusedWindowIsExact) {
  start("app.orbivel.DesktopTest");
  // The X server hands focus over asynchronously after the window maps.
  ASSERT_TRUE(shell::pump_until([&] { return main_->focused().value_or(false); }, page_seconds));
  EXPECT_EQ(invoke(*main_, "desktop_window_state", "{}"),
            R"({"platform":"linux","maximized":false,"fullscreen":false,"focused":true})");
}

TEST_F(DesktopTest, CallsAreRefusedBeforeTheBodyWhenTheNameOrArgumentsAreWrong) {
  start("app.orbivel.DesktopTest");
  struct Case {
    std::string cmd;
    std::string args;
    std::string answer;
  };
  // The first name is a real command's with one letter added, so a prefix match would wrongly
  // accept it. Three cases leave out a required key, which the message must name. The URL case has
  // its argument, but is refused for the user name before the host.
  const Case cases[] = {
      {"desktop_window_states", "{}",
       R"(rejected: {"code":"refused","message":"Command desktop_window_states not found"})"},
      {"desktop_socket_open", "{id: 's', address: '127.0.0.1:1'}",
       R"(rejected: {"code":"invalid_arguments","message":"invalid args `events` for command )"
       R"(`desktop_socket_open`: a value is required"})"},
      {"desktop_window_title", "{name: 'x'}",
       R"(rejected: {"code":"invalid_arguments","message":"invalid args `computerId` for )"
       R"(command `desktop_window_title`: a value is required"})"},
      {"desktop_open_authentication_url", "{url: 'https://user@sign-in.example/'}",
       R"(rejected: {"code":"account.invalid_browser_url","message":"Invalid browser URL"})"},
      {"desktop_download_update", "{version: '1.0.0'}",
       R"(rejected: {"code":"invalid_arguments","message":"invalid args `filename` for command )"
       R"(`desktop_download_update`: a value is required"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(*main_, c.cmd, c.args), c.answer) << c.cmd;
  // The title is unchanged and no URL was recorded, so none of the refused calls had its effect.
  EXPECT_EQ(main_->title(), "Orbivel");
  EXPECT_TRUE(opened_.empty());
}

TEST_F(DesktopTest, TheAuthenticationUrlIsOpenedAsThePageSentIt) {
  start("app.orbivel.DesktopTest");
  // Upper-case letters and %41, an escape for plain "A", are what URL normalising would rewrite.
  // Getting the same text back shows that the check does not replace the page's string.
  EXPECT_EQ(invoke(*main_, "desktop_open_authentication_url",
                   "{url: 'HTTPS://Sign-In.Example/authorize?x=%41'}"),
            "null");
  std::lock_guard lock(opened_mutex_);
  EXPECT_EQ(opened_, std::vector<std::string>{"HTTPS://Sign-In.Example/authorize?x=%41"});
}

TEST_F(DesktopTest, TheTitleCommandCleansTheNameAndRecordsTheIdentity) {
  start("app.orbivel.DesktopTest");
  // The doubled backslashes leave the escapes to JavaScript, so the command gets a real tab and
  // newline. Both are dropped without a space in their place: "Build", tab, "box" becomes
  // "Buildbox".
  EXPECT_EQ(invoke(*main_, "desktop_window_title", "{name: 'Build\\tbox\\n', computerId: ''}"),
            "null");
  EXPECT_EQ(main_->title(), "Buildbox \u2014 Orbivel");
  auto identities = parts_.windows->identities();
  // With an empty computer id the identity falls back to the window's label, as "window:main"; the
  // next call replaces it with the id it is given.
  EXPECT_EQ(identities["main"], "window:main");
  EXPECT_EQ(invoke(*main_, "desktop_window_title", "{name: 'x', computerId: 'c-1'}"), "null");
  EXPECT_EQ(parts_.windows->identities()["main"], "c-1");
}

TEST_F(DesktopTest, WindowRequestsWaitForTheOperationLockAndStopOnceClosing) {
  start("app.orbivel.DesktopTest");
  auto updates = parts_.updates;
  // Holding the lock here makes the request below wait, as it would during an update operation.
  auto held = updates->operation.try_lock();
  ASSERT_TRUE(held);
  std::atomic<bool> done = false;
  auto task = [this, &done]() -> boost::asio::awaitable<void> {
    co_await main::windows::request(parts_);
    done = true;
  };
  app_->spawn(task());
  // The condition is never true, so this pumps for a full second and gives a request that ignored
  // the lock time to show itself.
  shell::pump_until([] { return false; }, 1.0);
  EXPECT_FALSE(done);
  EXPECT_EQ(app_->window_labels().size(), 1u);
  // The flag has to be set before the release. The other way round, the request could take the
  // lock and open a window before it saw that the app is closing.
  updates->closing = true;  // as the quit does, under the lock
  held->release();
  ASSERT_TRUE(shell::pump_until([&] { return done.load(); }, page_seconds));
  EXPECT_EQ(app_->window_labels().size(), 1u);
}

// The second launch runs in a child process that finds this instance on the bus.
TEST(DesktopSecondLaunchHelper, ActivatesTheRunningInstance) {
  const char* id = std::getenv(second_launch_variable);
  if (!id) GTEST_SKIP() << "only run by the second-launch test";
  shell::App app(shell::AppSettings{id});
  // What the program asks before it starts anything its first window would need.
  EXPECT_TRUE(app.instance_running());
  // A second instance hands its activation to the first one and returns, so run ends here without
  // a window being closed.
  EXPECT_EQ(app.run(), 0);
}

TEST_F(DesktopTest, ASecondLaunchOpensOneComputerWindowOnConnect) {
  // Checked before start: no other process holds this id, so the instance the child finds later is
  // the one started here.
  EXPECT_FALSE(shell::App(shell::AppSettings{"app.orbivel.DesktopTest"}).instance_running());
  start("app.orbivel.DesktopTest");
  // On Linux this link names the running executable, so the child has the same tests built in. The
  // strings are not const because argv takes pointers to writable characters.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=DesktopSecondLaunchHelper.*";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(second_launch_variable) + "=app.orbivel.DesktopTest");
  std::vector<char*> env;
  // Pointers are taken only after env_text is complete. Adding a string later could move the
  // others and leave these pointers dangling.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
  int status = -1;
  // The child waits on this instance's answer over the bus, so the loop keeps running meanwhile.
  ASSERT_TRUE(
      shell::pump_until([&] { return ::waitpid(child, &status, WNOHANG) == child; }, page_seconds));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(shell::pump_until([&] { return app_->window_labels().size() == 2; }, page_seconds));
  std::string label;
  for (const auto& l : app_->window_labels()) {
    if (l != "main") label = l;
  }
  // 9 characters for "computer-" and 36 for a UUID in its hyphenated form make 45.
  ASSERT_EQ(label.size(), 45u);
  EXPECT_EQ(label.substr(0, 9), "computer-");
  EXPECT_TRUE(support::encoding::is_canonical_uuid(label.substr(9)));
  auto uuid = support::encoding::Uuid::parse(label.substr(9));
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->version(), 4);
  shell::Window* window = app_->window(label);
  ASSERT_TRUE(wait_for_page(*window));
  EXPECT_EQ(window->uri(), "orbivel://app/connect");
  EXPECT_EQ(parts_.windows->last_focused(), label);
  // Nothing else arrives later.
  shell::pump_until([] { return false; }, 0.5);
  EXPECT_EQ(app_->window_labels().size(), 2u);
}

}  // namespace
