// The supervisor with the real agent program on a temporary data directory.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "supervisor/supervisor.hpp"
#include "supervisor_fixture.hpp"
#include "testing/process_fixture.hpp"

namespace orbivel_desktop::supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Gives each test an empty home and a resources directory of its own. The supervisor is told only
// the directory, where the program stands under the name `orbivel`, the name that children_named
// looks for.
class RealSupervisorTest : public ::testing::Test {
 protected:
  // SIGPIPE is ignored because a write to the pipe of a killed agent would otherwise end the whole
  // test process; now it fails with EPIPE.
  RealSupervisorTest() {
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_symlink(ORBIVEL_EXECUTABLE, resources_.path() / "orbivel");
    // The agent keeps its default port unless its saved settings say otherwise; a test must not
    // take a fixed port.
    const fs::path data = home_.path() / "orbivel" / "production";
    // The directories are made before the agent's first start and then limited to their owner,
    // whatever the umask of the test run is.
    fs::create_directories(data);
    fs::permissions(home_.path() / "orbivel", fs::perms::owner_all);
    fs::permissions(data, fs::perms::owner_all);
    {
      // The inner block closes the stream, so the settings are fully written before the agent can
      // read them.
      std::ofstream out(data / "agent.network.json");
      out << R"({"version":1,"listen_address":"127.0.0.1:0"})";
    }
    fs::permissions(data / "agent.network.json", fs::perms::owner_read | fs::perms::owner_write);

    settings_.directories.resources = resources_.path();
    host::Environment environment = {{"XDG_DATA_HOME", home_.path().string()},
                                     {"HOME", home_.path().string()},
                                     {"PATH", "/usr/bin:/bin"}};
    // A sanitized build of the agent reports the way the test run asked for.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) environment.emplace_back(name, value);
    }
    settings_.environment = std::move(environment);
    // A first start makes the identity and the database; generous on a loaded machine.
    settings_.paths_limit = 60s;
    settings_.ready_limit = 90s;
    settings_.discovery_exit_limit = 30s;
  }

  // Supervisors made by one test share the settings and so the data directory, which the attach
  // test depends on. Declare the runtime before the supervisor, so that its executors are
  // destroyed later.
  std::unique_ptr<AgentSupervisor> make(testing::SupervisorRuntime& runtime) {
    return std::make_unique<AgentSupervisor>(runtime.hooks(), settings_);
  }

  testing::TempDir home_;
  testing::TempDir resources_;
  SupervisorSettings settings_;
};

TEST_F(RealSupervisorTest, OwnsWatchesAndStopsTheAgent) {
  testing::SupervisorRuntime runtime;
  auto agent = make(runtime);
  auto connection = runtime.run(agent->start());
  ASSERT_TRUE(connection) << connection.error().chain();
  // A copy taken now. The checks after the kill compare with statuses[1] from it.
  auto statuses = runtime.log().statuses();
  ASSERT_EQ(runtime.log().states(), (std::vector<std::string>{"starting", "ready"}));
  EXPECT_TRUE(statuses[1].owned);
  EXPECT_EQ(statuses[1].address, connection->address);
  EXPECT_EQ(statuses[1].fingerprint, connection->fingerprint);
  EXPECT_EQ(statuses[1].database_path,
            (home_.path() / "orbivel" / "production" / "agent.sqlite").string());
  // The agent's runtime record confirms its address.
  auto current = runtime.run(agent->current_connection());
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, *connection);

  // Starting again while the agent runs gives the same connection and adds no status, but the
  // connection is registered once more, which makes two registrations.
  auto again = runtime.run(agent->start());
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(*again, *connection);
  EXPECT_EQ(runtime.log().statuses().size(), 2u);
  EXPECT_EQ(runtime.log().registrations(), 2u);

  auto running = testing::children_named("orbivel");
  ASSERT_EQ(running.size(), 1u);
  const auto killed = Clock::now();
  ::kill(running[0], SIGKILL);
  // The third status is the failure. Waiting up to 10 seconds tells a late report from a missing
  // one, and the next check then demands it within 2 seconds.
  ASSERT_TRUE(runtime.log().wait_for(3, 10s));
  EXPECT_LT(Clock::now() - killed, 2s);
  auto failed = runtime.log().statuses()[2];
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.error, "The local Agent exited unexpectedly (signal: 9 (SIGKILL)).");
  // The failed status still carries the address and the database path of the agent that ended.
  EXPECT_EQ(failed.address, connection->address);
  EXPECT_EQ(failed.database_path, statuses[1].database_path);

  // A start directly after the failure works without a stop in between.
  auto restarted = runtime.run(agent->start());
  ASSERT_TRUE(restarted) << restarted.error().chain();
  EXPECT_EQ(restarted->fingerprint, connection->fingerprint) << "the identity persists";
  EXPECT_TRUE(runtime.run(agent->stop()));
  EXPECT_EQ(runtime.log().statuses().back(), stopped_status());
  EXPECT_TRUE(testing::children_named("orbivel").empty());
  // After a stop there is no current connection to return.
  EXPECT_FALSE(runtime.run(agent->current_connection()));
}

// Two runtimes play two desktops inside one test process. Both supervisors use the same data
// directory, so the second finds the first one's agent running.
TEST_F(RealSupervisorTest, AnotherDesktopsAgentIsAttachedAndSurvivesStop) {
  testing::SupervisorRuntime owner_runtime;
  auto owner = make(owner_runtime);
  auto owned = owner_runtime.run(owner->start());
  ASSERT_TRUE(owned) << owned.error().chain();

  testing::SupervisorRuntime runtime;
  auto agent = make(runtime);
  auto attached = runtime.run(agent->start());
  ASSERT_TRUE(attached) << attached.error().chain();
  EXPECT_EQ(attached->fingerprint, owned->fingerprint);
  auto ready = runtime.log().statuses().back();
  EXPECT_EQ(ready.state, "ready");
  // An attached agent is not owned, and the only recovery offered is "retry".
  EXPECT_FALSE(ready.owned);
  EXPECT_EQ(ready.recovery_commands, std::vector<std::string>{"retry"});

  auto restarted = runtime.run(agent->restart());
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().message,
            "This Agent is managed outside this Desktop. Restart it from its owner.");
  // The refused restart reports no status: the count stays at two, "starting" and "ready".
  EXPECT_EQ(runtime.log().statuses().size(), 2u);

  // Stopping here only lets go of the agent. This supervisor reports stopped, while the owner
  // still says "ready" and one process remains until the owner stops it.
  EXPECT_TRUE(runtime.run(agent->stop()));
  EXPECT_EQ(runtime.log().statuses().back(), stopped_status());
  EXPECT_EQ(owner_runtime.run(owner->status()).state, "ready");
  EXPECT_EQ(testing::children_named("orbivel").size(), 1u);
  EXPECT_TRUE(owner_runtime.run(owner->stop()));
}

}  // namespace
}  // namespace orbivel_desktop::supervisor
