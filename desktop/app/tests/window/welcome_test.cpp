// The welcome screen and the settings overlay in the desktop's real window, on the packed page:
// a person signs in from the welcome screen through the real sign-in commands against the
// control plane and identity provider stand-ins, lands behind the gate, and signs out again from
// the overlay's Account section. Screenshots of the welcome screen and the overlay stay in the
// test output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "account/account.hpp"
#include "account/saved_account.hpp"
#include "browser.hpp"
#include "context/app_configuration.hpp"
#include "context/asset_table.hpp"
#include "fixtures.hpp"
#include "main/account_commands.hpp"
#include "main/page_assets.hpp"
#include "main/register_all.hpp"
#include "main/startup.hpp"
#include "shell/app.hpp"
#include "shell/page_harness.hpp"

namespace main = orbivel_desktop::main;
namespace shell = orbivel_desktop::shell;
namespace context = orbivel_desktop::context;
namespace account = orbivel_desktop::account;

namespace {

using shell::testing::js;
using shell::testing::page_seconds;

const account::EntryName kAccountEntry{"orbivel-account-production", "account"};

// Waits until `script` (an async function body) answers `expected`; the last answer.
std::string wait_for(shell::Window& window, const std::string& script,
                     const std::string& expected) {
  std::string answer;
  shell::pump_until(
      [&] {
        answer = js(window, script, 5);
        return answer == expected;
      },
      page_seconds);
  return answer;
}

std::string click(const std::string& selector) {
  return "const e = document.querySelector(" + std::string("'") + selector +
         "'); if (!e) return 'missing'; e.click(); return 'clicked';";
}

// Clicks the button whose text is `label`.
std::string click_button(const std::string& label) {
  return "const b = [...document.querySelectorAll('button')].find((x) => x.textContent === '" +
         label + "'); if (!b) return 'missing'; b.click(); return 'clicked';";
}

// The number of colours in an image file; 0 when it cannot be read.
int colours(const std::filesystem::path& path) {
  const std::string command = "convert-im6.q16 '" + path.string() + "' -format %k info:";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return 0;
  int count = 0;
  if (std::fscanf(pipe, "%d", &count) != 1) count = 0;
  ::pclose(pipe);
  return count;
}

// The whole X screen into `path`, the window being the only one on it, once the web view has
// painted: an unpainted view is one colour, the page's text and frame give many.
void screenshot(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  const std::string command = "import -window root '" + path.string() + "'";
  int seen = 0;
  for (int attempt = 0; attempt < 60 && seen < 16; ++attempt) {
    shell::pump_until([] { return false; }, 0.5);
    if (std::system(command.c_str()) == 0) seen = colours(path);
  }
  EXPECT_GE(seen, 16) << path << " stayed blank";
}

class WelcomeWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("orbivel-welcome-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    auto built = std::make_shared<const context::ApplicationContext>(
        context::build_context(context::embedded_assets()));

    main::Services services{std::make_shared<account::MemoryCredentialStore>(),
                            [](std::string_view) -> support::Result<void> { return {}; }};
    services.context.application_id = "app.orbivel.WelcomeWindowTest";
    services.context.window = shell::WindowConfig{"main", "index.html", "Orbivel"};
    main::Startup startup;
    startup.assets = main::page_assets(built);
    startup.admission = main::page_admission(built);
    startup.data_directory = [dir = root_ / "desktop"] {
      return support::Result<std::filesystem::path>(dir);
    };
    app_ = std::make_unique<shell::App>(shell::AppSettings{services.context.application_id});
    parts_ = main::assemble(*app_, std::move(services));
    main::install(parts_, std::move(startup));
    // The account's commands once more, now against the stand-ins: the same bodies, with the
    // hosted address, trust, credential store and browser of the test.
    auto accounts = std::make_shared<account::AccountState>(
        account::AccountEnvironment{store_, app_->blocking_executor(), stand_in_.settings()});
    main::AccountCommandHooks hooks;
    hooks.open_url = browser_.opener();
    hooks.sign_in.port = 0;
    main::register_account_commands(*parts_.dispatcher, *app_, accounts, std::move(hooks));

    auto started = app_->start();
    ASSERT_TRUE(started) << started.error().message;
    main_ = app_->window("main");
    ASSERT_NE(main_, nullptr);
  }

  void TearDown() override {
    // The app keeps the parts until its runtimes are joined; these copies go first.
    parts_ = {};
    app_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The welcome screen, restored and ready for a click.
  void expect_welcome() {
    EXPECT_EQ(wait_for(*main_,
                       "return document.querySelector('.qz-welcome__secondary:not([disabled])') "
                       "!== null;",
                       "true"),
              "true");
    EXPECT_EQ(js(*main_, "return document.querySelector('#welcome-title')?.textContent;"),
              "\"Welcome to Orbivel\"");
  }

  std::filesystem::path root_;
  account::testing::TlsControlPlane stand_in_;
  account::testing::Browser browser_{stand_in_.plane};
  std::shared_ptr<account::MemoryCredentialStore> store_ =
      std::make_shared<account::MemoryCredentialStore>();
  std::unique_ptr<shell::App> app_;
  main::Parts parts_;
  shell::Window* main_ = nullptr;
};

TEST_F(WelcomeWindow, SignsInFromTheWelcomeScreenAndOutFromTheOverlay) {
  const std::filesystem::path output = ORBIVEL_TEST_OUTPUT;
  expect_welcome();
  screenshot(output / "real-welcome.png");

  // The overlay opens over the welcome screen, shows the Account section, and closes on Escape.
  EXPECT_EQ(js(*main_, click(".qz-settings-rail button[aria-label=\"Settings\"]")), "\"clicked\"");
  EXPECT_EQ(js(*main_, click_button("Account")), "\"clicked\"");
  EXPECT_EQ(wait_for(*main_,
                     "return document.querySelector('.qz-settings-content')?.textContent"
                     ".includes('Sign in to Orbivel to connect your computers.') === true;",
                     "true"),
            "true");
  screenshot(output / "real-settings.png");
  js(*main_,
     "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); "
     "return null;");
  EXPECT_EQ(wait_for(*main_, "return document.querySelector('.qz-settings') === null;", "true"),
            "true");

  // Sign in: the browser stand-in follows the address to the listener; the page goes behind
  // the gate (the connections screen's place) and the account is in the store.
  EXPECT_EQ(js(*main_, click(".qz-welcome__secondary")), "\"clicked\"");
  EXPECT_EQ(wait_for(*main_, "return document.querySelector('.qz-connections') !== null;", "true"),
            "true");
  const auto visits = browser_.visits();
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].member("screen_hint"), "sign-in");
  auto secret = store_->secret(kAccountEntry);
  ASSERT_TRUE(secret);
  auto saved = account::decode_saved_account(*secret);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->account, (account::Account{"acct_0001", "user@example.test"}));

  // Sign out from the Account section: the entry goes and the page starts again signed out.
  EXPECT_EQ(js(*main_, click(".qz-settings-rail button[aria-label=\"Settings\"]")), "\"clicked\"");
  EXPECT_EQ(js(*main_, click_button("Account")), "\"clicked\"");
  EXPECT_EQ(wait_for(*main_,
                     "return document.querySelector('.qz-settings-content')?.textContent"
                     ".includes('user@example.test') === true;",
                     "true"),
            "true");
  // The page signed out shows the welcome screen for a moment before it reloads: the new page
  // is the one without the mark.
  js(*main_, "window.__beforeSignOut = true; return null;");
  EXPECT_EQ(js(*main_, click_button("Sign out")), "\"clicked\"");
  EXPECT_EQ(wait_for(*main_, "return window.__beforeSignOut === undefined;", "true"), "true");
  expect_welcome();
  EXPECT_FALSE(store_->secret(kAccountEntry));

  // A failed sign-in reaches the welcome screen as its category's sentence.
  browser_.refuse_to_open();
  EXPECT_EQ(js(*main_, click(".qz-welcome__secondary")), "\"clicked\"");
  EXPECT_EQ(wait_for(*main_, "return document.querySelector('.qz-welcome__error')?.textContent;",
                     "\"Can\u2019t open your browser. Enable a default browser, then try again.\""),
            "\"Can\u2019t open your browser. Enable a default browser, then try again.\"");
}

}  // namespace
