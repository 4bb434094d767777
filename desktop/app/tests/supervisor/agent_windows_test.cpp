// The agent commands as the program wires them, with the real agent program behind them and two
// windows in front: every status change reaches every window's page, in order.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main/agent_commands.hpp"
#include "main/dispatcher.hpp"
#include "main/update_state.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/page_harness.hpp"
#include "supervisor_fixture.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"
#include "testing/process_fixture.hpp"

namespace orbivel_desktop::supervisor {
namespace {

namespace fs = std::filesystem;
namespace json = support::json;
using namespace std::chrono_literals;
using shell::testing::js;
using shell::testing::page_seconds;
using shell::testing::wait_for_page;

// A first start makes the identity and the database; generous on a loaded machine.
constexpr double kAnswerSeconds = 120;

// Puts the real program behind the commands with a home, a resource folder and web data of its
// own, so neither the user's agent data nor an earlier run can affect the result.
class AgentWindowsTest : public ::testing::Test {
 protected:
  AgentWindowsTest() {
    ::signal(SIGPIPE, SIG_IGN);
    // The link gives the built program the name under which the supervisor looks for it.
    fs::create_symlink(ORBIVEL_EXECUTABLE, resources_.path() / "orbivel");
    // The agent keeps its default port unless its saved settings say otherwise.
    const fs::path data = home_.path() / "orbivel" / "production";
    // The folders are made before the agent's first start so that the settings file can already be
    // in place. Their mode would otherwise depend on the umask, so owner-only access is set on
    // both levels.
    fs::create_directories(data);
    fs::permissions(home_.path() / "orbivel", fs::perms::owner_all);
    fs::permissions(data, fs::perms::owner_all);
    // Port 0 makes the system pick a free port, so the test can't collide with an agent already
    // running on the machine. The unnamed stream closes at the end of the statement, so the file
    // is complete before its mode changes.
    std::ofstream(data / "agent.network.json") << R"({"version":1,"listen_address":"127.0.0.1:0"})";
    fs::permissions(data / "agent.network.json", fs::perms::owner_read | fs::perms::owner_write);

    settings_.directories.resources = resources_.path();
    // This replaces the environment of the test. XDG_DATA_HOME leads the agent to the folder
    // prepared above.
    host::Environment environment = {{"XDG_DATA_HOME", home_.path().string()},
                                     {"HOME", home_.path().string()},
                                     {"PATH", "/usr/bin:/bin"}};
    // Sanitizer options have to be carried over by hand, or a sanitized agent would run with
    // defaults instead of the options given to the test.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) environment.emplace_back(name, value);
    }
    settings_.environment = std::move(environment);
    // The real program does real work at its start, so the limits are wide.
    settings_.paths_limit = 60s;
    settings_.ready_limit = 90s;
    settings_.discovery_exit_limit = 30s;
  }

  // The command's answer, the main loop running meanwhile.
  main::Result call(main::Dispatcher& dispatcher, std::string command) {
    // Both are shared with the callback, so an answer that arrives after this call has given up
    // still has somewhere to go.
    auto answer = std::make_shared<std::optional<main::Result>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    shell::Invocation invocation;
    invocation.command = std::move(command);
    invocation.args = json::Object{};
    invocation.window = "main";
    EXPECT_TRUE(dispatcher.dispatch(std::move(invocation), [answer, done](main::Result r) {
      *answer = std::move(r);
      // Set after the answer is stored: the waiting side reads the answer only once it has seen
      // this flag.
      done->store(true);
    }));
    if (!shell::pump_until([&] { return done->load(); }, kAnswerSeconds)) {
      return support::fail("test", "no answer");
    }
    return std::move(**answer);
  }

  testing::TempDir home_;
  testing::TempDir resources_;
  testing::TempDir web_data_;
  SupervisorSettings settings_;
};

// The agent-state events a window's page has received, as JSON texts in order.
std::vector<std::string> agent_states(shell::Window& window) {
  // The page returns a JSON string, and js hands that over as JSON again, so the text is parsed
  // twice: the first pass turns "[{...}]" in quotes into the inner text, the second turns that
  // into the array.
  auto text = js(window,
                 "return JSON.stringify(window.received.filter("
                 "(e) => e.event === 'desktop-agent-state').map((e) => e.payload));");
  auto outer = json::parse(text);
  // Unexpected text gives an empty list, which the polling caller takes as "nothing yet" and the
  // final comparison reports as a mismatch.
  if (!outer || !outer->if_string()) return {};
  auto list = json::parse(*outer->if_string());
  if (!list || !list->if_array()) return {};
  std::vector<std::string> out;
  for (const auto& status : *list->if_array()) out.push_back(json::to_text(status));
  return out;
}

// A missing or non-string member gives a visible marker, so the comparison fails with readable
// output where a null pointer would crash.
std::string member(const json::Value& object, std::string_view key) {
  const json::Value* found = object.find(key);
  return found && found->if_string() ? *found->if_string() : std::string("<absent>");
}

// Drives start, start again and stop through the dispatcher and then compares the full list of
// statuses each page has collected.
TEST_F(AgentWindowsTest, EveryWindowHearsEveryChangeOnce) {
  shell::App app(shell::AppSettings{"app.orbivel.AgentWindowsTest"});
  app.set_data_directory(web_data_.path());
  app.set_assets(std::make_shared<shell::DirectoryAssetSource>(ORBIVEL_SHELL_TEST_PAGES));
  main::Dispatcher dispatcher(app);
  main::register_agent_commands(dispatcher, main::make_agent(app, settings_, nullptr, nullptr),
                                std::make_shared<main::UpdateState>());
  ASSERT_TRUE(app.start());
  std::vector<shell::Window*> windows;
  for (const char* label : {"main", "second"}) {
    auto created = app.create_window({label, "index.html", label});
    ASSERT_TRUE(created) << created.error().message;
    // Each page must have loaded before the first command; a page still loading could miss the
    // "starting" event.
    ASSERT_TRUE(wait_for_page(**created)) << label;
    windows.push_back(*created);
  }

  auto started = call(dispatcher, "desktop_agent_start");
  ASSERT_TRUE(started) << started.error().message;
  // The port is chosen at run time, so the expected address and fingerprint can only come from the
  // start's own answer.
  auto connection = json::parse(*started);
  ASSERT_TRUE(connection) << *started;
  // A second start finds the same agent and reports nothing; the stop's status comes next.
  auto again = call(dispatcher, "desktop_agent_start");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *started);
  auto stopped = call(dispatcher, "desktop_agent_stop");
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(*stopped, "null");

  // Before the agent is ready there is no address, fingerprint or database path to tell, so these
  // stay empty.
  AgentStatus starting{"starting", false, {}, {}, {}, {}, {"retry", "providers"}};
  AgentStatus ready{"ready",
                    true,
                    member(*connection, "address"),
                    member(*connection, "fingerprint"),
                    (home_.path() / "orbivel" / "production" / "agent.sqlite").string(),
                    {},
                    {"restart", "stop"}};
  // Both sides as the parser gives them back (its objects are in key order).
  auto parsed = [](const AgentStatus& status) {
    return json::to_text(*json::parse(status_json(status)));
  };
  // Three entries for three commands. A repeated report from the second start, or a status
  // delivered twice, would make the list longer and fail the comparison.
  const std::vector<std::string> expected = {parsed(starting), parsed(ready),
                                             parsed(stopped_status())};
  // Events reach the pages some time after the command has answered, so each page is polled until
  // the last status shows and only then compared as a whole.
  for (shell::Window* window : windows) {
    // The stop's status is the last one sent.
    EXPECT_TRUE(shell::pump_until(
        [&] {
          auto states = agent_states(*window);
          return !states.empty() && states.back() == expected.back();
        },
        page_seconds))
        << window->label();
    EXPECT_EQ(agent_states(*window), expected) << window->label();
  }
  // The stop answers after the agent process has gone, so no child of that name may be left.
  EXPECT_TRUE(testing::children_named("orbivel").empty());
}

}  // namespace
}  // namespace orbivel_desktop::supervisor
