// The agent commands through the dispatcher, against a scripted stand-in agent.
#include "main/agent_commands.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "agent_script.hpp"
#include "main/dispatcher.hpp"
#include "main/update_state.hpp"
#include "shell/app.hpp"
#include "supervisor_fixture.hpp"
#include "support/json/write.hpp"

namespace orbivel_desktop::main {
namespace {

namespace json = support::json;
using namespace std::chrono_literals;

// Bounds each wait in answer and in the restart test, so a command that hangs becomes a failed
// check and not a stuck run.
constexpr auto kAnswerLimit = 60s;

// Runs the commands against a supervisor whose bundled program is a shell script in a temporary
// folder. The supervisor's status hooks write to the log of runtime_, which the tests compare with
// whole sequences of states.
class AgentCommandsTest : public ::testing::Test {
 protected:
  AgentCommandsTest()
      : app_(shell::AppSettings{"app.orbivel.AgentCommandsTest"}), dispatcher_(app_) {
    ::signal(SIGPIPE, SIG_IGN);
    // The script prints these two files, so they have to exist before the first command can launch
    // it.
    scripts_.file("paths.line", testing::paths_line());
    scripts_.file("ready.line", testing::ready_line());
    // Called with "paths" the script answers and exits without leaving a trace. Any other call
    // adds a line to the launches file, prints the readiness line and then blocks in read, so it
    // lives until its input gets a line or is closed.
    scripts_.script("orbivel",
                    "DIR='" + scripts_.path().string() +
                        "'\n"
                        "if [ \"$1\" = paths ]; then cat \"$DIR/paths.line\"; exit 0; fi\n"
                        "echo launched >> \"$DIR/launches\"\n"
                        "cat \"$DIR/ready.line\"\nread line\nexit 0\n");
    supervisor::SupervisorSettings settings;
    // The lookup of the bundled program searches this folder, which is why the script is named
    // "orbivel".
    settings.directories.resources = scripts_.path();
    settings.environment = scripts_.environment();
    settings.diagnostics = [](std::string_view) {};
    supervisor::SupervisorHooks hooks = runtime_.hooks();
    hooks.executor = app_.executor();
    agent_ = std::make_shared<supervisor::AgentSupervisor>(hooks, settings);
    register_agent_commands(dispatcher_, agent_, updates_);
  }

  ~AgentCommandsTest() override {
    // Ends the script, which would otherwise sit in its read. A test that has reset agent_ skips
    // this.
    if (agent_) (void)call("desktop_agent_stop").get();
  }

  std::future<Result> call(std::string_view command) {
    // The reply callback shares the promise, so the answer may come long after this function has
    // returned. A second reply to one command would throw from set_value.
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    shell::Invocation invocation;
    invocation.command = std::string(command);
    invocation.args = json::Object{};
    invocation.window = "main";
    EXPECT_TRUE(dispatcher_.dispatch(std::move(invocation),
                                     [promise](Result r) { promise->set_value(std::move(r)); }));
    return future;
  }

  Result answer(std::string_view command) {
    auto future = call(command);
    // A late answer becomes an ordinary failed result, so callers check one thing whether the
    // command failed or never replied.
    if (future.wait_for(kAnswerLimit) != std::future_status::ready) {
      return support::fail("test", "no answer");
    }
    return future.get();
  }

  // One "launched" line for each run of the script other than a paths query; the closing test
  // expects an empty text when there was no such run.
  std::string launches() { return testing::read_file(scripts_.path() / "launches"); }

  testing::AgentScripts scripts_;
  testing::SupervisorRuntime runtime_;
  shell::App app_;
  Dispatcher dispatcher_;
  std::shared_ptr<UpdateState> updates_ = std::make_shared<UpdateState>();
  std::shared_ptr<supervisor::AgentSupervisor> agent_;
};

TEST_F(AgentCommandsTest, StartAnswersTheConnectionAndStatusTheState) {
  auto started = answer("desktop_agent_start");
  ASSERT_TRUE(started) << started.error().message;
  // The expected connection is built from the same line the script prints, so the test fixes the
  // conversion and not a copied JSON text.
  auto record = supervisor::parse_ready_record(testing::ready_line());
  EXPECT_EQ(*started,
            supervisor::connection_json(*supervisor::connection_from_ready(std::move(*record))));

  auto status = answer("desktop_agent_status");
  ASSERT_TRUE(status) << status.error().message;
  // Read after the status command, so the last entry is the one that command emitted and not the
  // one the start left.
  auto ready = runtime_.log().statuses().back();
  EXPECT_EQ(*status, supervisor::status_json(ready));
  EXPECT_EQ(ready.state, "ready");
  EXPECT_EQ(runtime_.log().states(), (std::vector<std::string>{"starting", "ready", "ready"}))
      << "the status call emits what it answers";

  auto stopped = answer("desktop_agent_stop");
  ASSERT_TRUE(stopped) << stopped.error().message;
  // A stop has nothing to report and answers the JSON text null, not an empty string.
  EXPECT_EQ(*stopped, "null");
}

// Once the quit has begun nothing touches the agent; the status still answers, even while
// the quit holds the lock.
TEST_F(AgentCommandsTest, AClosingDesktopRefusesAgentChanges) {
  {
    // Plays the part of the quit: it holds the operation lock and sets closing under it, before
    // the start is sent.
    auto held = updates_->operation.try_lock();
    ASSERT_TRUE(held);
    updates_->closing = true;
    auto waiting = call("desktop_agent_start");
    auto status = answer("desktop_agent_status");
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, supervisor::status_json(supervisor::stopped_status()));
    // The start queues for the lock even though closing is already set; the refusal comes only
    // once it has its turn. A slow machine can't make this check fail, since a late answer still
    // counts as waiting.
    EXPECT_NE(waiting.wait_for(100ms), std::future_status::ready) << "start waits for the lock";
    // Released by hand because the start's answer is awaited inside this block, while held is
    // still in scope.
    held->release();
    auto refused = waiting.wait_for(kAnswerLimit) == std::future_status::ready
                       ? waiting.get()
                       : support::fail("test", "no answer");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, std::string("Orbivel is closing."));
  }
  // The lock is free by now, so these refusals rest on the closing flag alone.
  for (auto command : {"desktop_agent_restart", "desktop_agent_stop"}) {
    auto refused = answer(command);
    ASSERT_FALSE(refused) << command;
    EXPECT_EQ(refused.error().message, std::string("Orbivel is closing.")) << command;
  }
  // No refused command ran the script or emitted a status: the single "stopped" below comes from
  // the status command.
  EXPECT_EQ(launches(), "");
  EXPECT_EQ(runtime_.log().states(), std::vector<std::string>{"stopped"});
  // Keeps the fixture's destructor from sending a stop that this closing desktop would refuse.
  agent_.reset();
}

// Two restarts at once run one after the other: one agent at a time, and every status of both
// reaches the windows in order.
TEST_F(AgentCommandsTest, ConcurrentRestartsTakeTurns) {
  // Both commands are sent before either is awaited, so the second arrives while the first can
  // still be running.
  auto first = call("desktop_agent_restart");
  auto second = call("desktop_agent_restart");
  ASSERT_EQ(first.wait_for(kAnswerLimit), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kAnswerLimit), std::future_status::ready);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(launches(), "launched\nlaunched\n");
  // Overlapping restarts would show the second "restarting" before the first "ready".
  EXPECT_EQ(runtime_.log().states(),
            (std::vector<std::string>{"restarting", "stopped", "starting", "ready", "restarting",
                                      "stopped", "starting", "ready"}));
  // The first script has ended and only the second still waits in its read, until the destructor
  // stops it.
  EXPECT_EQ(testing::children_named("orbivel").size(), 1u);
}

}  // namespace
}  // namespace orbivel_desktop::main
