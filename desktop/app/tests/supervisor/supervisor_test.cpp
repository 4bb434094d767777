// The supervisor against scripted stand-in agents: every way a start can fail, the exit watcher,
// the orderly and the forced stop, restart, and the confirmation of a local address.
#include "supervisor/supervisor.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "agent_script.hpp"
#include "supervisor_fixture.hpp"
#include "support/json/parse.hpp"
#include "test_certificates.hpp"

namespace orbivel_desktop::supervisor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::AgentScripts;

// An "orbivel" in a resources folder: `paths` answers at once, `serve` counts its launch and
// runs whatever serve.sh holds at that moment, with $DIR the folder.
class FakeAgentTest : public ::testing::Test {
 protected:
  FakeAgentTest() {
    ::signal(SIGPIPE, SIG_IGN);
    scripts_.file("paths.line", testing::paths_line());
    ready_ = scripts_.file("ready.line", testing::ready_line()).string();
    attached_ = scripts_.file("attached.line", testing::ready_line("attached")).string();
    scripts_.script("orbivel",
                    "DIR='" + scripts_.path().string() +
                        "'\n"
                        "if [ \"$1\" = paths ]; then cat \"$DIR/paths.line\"; exit 0; fi\n"
                        "echo \"$*\" >> \"$DIR/launches\"\n"
                        ". \"$DIR/serve.sh\"\n");
    settings_.directories.resources = scripts_.path();
    settings_.environment = scripts_.environment();
    settings_.ready_limit = 20s;
    settings_.discovery_exit_limit = 1s;
    settings_.shutdown_limit = 20s;
    settings_.force_stop_limit = 10s;
    settings_.watch_interval = 200ms;
    settings_.readiness.grace = 300ms;
    settings_.diagnostics = [](std::string_view) {};
  }

  void serve(const std::string& body) { scripts_.file("serve.sh", body); }
  std::unique_ptr<AgentSupervisor> make() {
    return std::make_unique<AgentSupervisor>(runtime_.hooks(), settings_);
  }
  std::string launches() { return testing::read_file(scripts_.path() / "launches"); }
  std::filesystem::path file(const std::string& name) { return scripts_.path() / name; }

  AgentScripts scripts_;
  std::string ready_;
  std::string attached_;
  SupervisorSettings settings_;
  testing::SupervisorRuntime runtime_;
};

AgentConnection fixture_connection() {
  auto record = parse_ready_record(testing::ready_line());
  return *connection_from_ready(std::move(*record));
}

TEST(AgentStatusTest, JsonKeepsItsKeyOrderAndWritesNulls) {
  EXPECT_EQ(status_json(stopped_status()),
            R"({"state":"stopped","owned":false,"address":null,"fingerprint":null,)"
            R"("databasePath":null,"error":null,"recoveryCommands":["start"]})");
  auto failed = failed_status(fixture_connection(), std::string("/data/\xff.sqlite3"), "gone");
  EXPECT_EQ(status_json(failed),
            R"({"state":"failed","owned":false,"address":"127.0.0.1:43100","fingerprint":")" +
                std::string(testing::kAgentFingerprint) +
                R"(","databasePath":"/data/)"
                "\xef\xbf\xbd"
                R"(.sqlite3","error":"gone","recoveryCommands":["retry","restart","providers"]})");
  EXPECT_EQ(failed_status(fixture_connection(), "", "gone").database_path, std::nullopt);
  // The event's payload is the same object as the command's answer (its members in key order).
  EXPECT_EQ(status_value(failed), *support::json::parse(status_json(failed)));

  auto connection = fixture_connection();
  connection.owner = OwnerCredential{std::string(64, 'a')};
  const auto text = connection_json(connection);
  EXPECT_EQ(text.rfind(R"({"address":"127.0.0.1:43100","certPem":")", 0), 0u) << text;
  EXPECT_NE(text.find(R"(","token":"local-token","lanAddresses":[],"listenAddress":null,)"
                      R"("persistentIdentity":false})"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("aaaa"), std::string::npos) << "the owner token stays in the desktop";
}

// Each way a launch can fail: the status names the failure and offers retry and providers, and
// nothing of the launched agent is left running.
TEST_F(FakeAgentTest, FailedStartsReportTheirSentence) {
  settings_.ready_limit = 2s;
  struct Case {
    std::string body;
    std::string message;
    std::string code;  // an agent's error record keeps the agent's own code
  };
  const std::string error_record =
      R"({"code":"startup_or_shutdown_failed","event":"error","message":"Could not bind Agent )"
      R"(listener; check the configured address and port","version":2})";
  const Case cases[] = {
      {"exec sleep 1000\n", "The Agent did not become ready within 30 seconds",
       "supervisor.not_ready"},
      {"echo 'INFO listening'\nexec sleep 1000\n", "Agent readiness protocol record was invalid",
       "supervisor.invalid_record"},
      {"echo 'INFO starting' >&2\necho '" + error_record + "' >&2\nexit 1\n",
       "startup_or_shutdown_failed: Could not bind Agent listener; check the configured address "
       "and port",
       "startup_or_shutdown_failed"},
      {"cat '" + attached_ + "'\nexec sleep 1000\n",
       "The Agent discovery process did not exit successfully", "supervisor.start_failed"},
      {"cat '" + attached_ + "'\nexit 3\n",
       "The Agent discovery process did not exit successfully", "supervisor.start_failed"},
      // What it leaves behind holds its output open, so only its exit tells.
      {"sleep 1000 &\nexit 1\n", "The Agent exited before readiness (exit status: 1).",
       "supervisor.agent_exited"},
  };
  for (const auto& c : cases) {
    serve(c.body);
    runtime_.log().clear();
    auto agent = make();
    auto started = runtime_.run(agent->start());
    ASSERT_FALSE(started) << c.body;
    EXPECT_EQ(started.error().message, c.message) << c.body;
    EXPECT_EQ(started.error().code, c.code) << c.body;
    auto statuses = runtime_.log().statuses();
    ASSERT_EQ(statuses.size(), 2u) << c.body;
    EXPECT_EQ(statuses[0].state, "starting");
    EXPECT_EQ(statuses[1].state, "failed");
    EXPECT_EQ(statuses[1].error, c.message);
    EXPECT_EQ(statuses[1].address, std::nullopt);
    EXPECT_EQ(statuses[1].recovery_commands, (std::vector<std::string>{"retry", "providers"}));
    EXPECT_EQ(runtime_.log().registrations(), 0u);
    EXPECT_TRUE(testing::children_named("orbivel").empty()) << c.body;
    EXPECT_TRUE(testing::children_named("sleep").empty()) << c.body;
  }
}

// An agent that fills its standard error far past a pipe's buffer before its record still
// becomes ready, and keeps running while it goes on writing.
TEST_F(FakeAgentTest, AChattyAgentBecomesReady) {
  serve(
      "set -e\nhead -c 300000 /dev/zero | tr '\\0' 'x' | fold -w 100 >&2\n"
      "head -c 100000 /dev/zero >&2\ncat '" +
      ready_ + "'\nhead -c 3000000 /dev/zero >&2\nhead -c 3000000 /dev/zero\nread line\nexit 0\n");
  auto agent = make();
  auto started = runtime_.run(agent->start());
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_EQ(runtime_.run(agent->status()).state, "ready");
  EXPECT_TRUE(runtime_.run(agent->stop()));
}

TEST_F(FakeAgentTest, StartsAgainOnlyWhenTheOwnedAgentIsGone) {
  serve("cat '" + ready_ + "'\nread line\nexit 0\n");
  auto agent = make();
  auto first = runtime_.run(agent->start());
  ASSERT_TRUE(first) << first.error().chain();
  auto second = runtime_.run(agent->start());
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(runtime_.log().states(), (std::vector<std::string>{"starting", "ready"}));
  EXPECT_EQ(runtime_.log().registrations(), 2u);
  EXPECT_EQ(launches(), "serve --managed --reuse\n");

  auto ready = runtime_.log().statuses().back();
  EXPECT_TRUE(ready.owned);
  EXPECT_EQ(ready.address, "127.0.0.1:43100");
  EXPECT_EQ(ready.fingerprint, std::string(testing::kAgentFingerprint));
  EXPECT_EQ(ready.database_path, "/data/orbivel/production/orbivel.sqlite3");
  EXPECT_EQ(ready.recovery_commands, (std::vector<std::string>{"restart", "stop"}));

  // A later failing start still names the agent that was ready last.
  auto sleeper = testing::children_named("orbivel");
  ASSERT_EQ(sleeper.size(), 1u);
  runtime_.log().clear();
  ::kill(sleeper[0], SIGKILL);
  ASSERT_TRUE(runtime_.log().wait_for(1, 10s));
  serve("exit 1\n");
  runtime_.log().clear();
  auto failed = runtime_.run(agent->start());
  ASSERT_FALSE(failed);
  auto statuses = runtime_.log().statuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().state, "failed");
  EXPECT_EQ(statuses.back().address, "127.0.0.1:43100");
  EXPECT_EQ(statuses.back().database_path, "/data/orbivel/production/orbivel.sqlite3");
  EXPECT_EQ(statuses.back().recovery_commands,
            (std::vector<std::string>{"retry", "restart", "providers"}));
}

// The watcher notices a killed agent within its interval and a second, and the whole group
// goes with it: a child the agent left behind dies too.
TEST_F(FakeAgentTest, AKilledAgentIsReportedAndItsGroupEnds) {
  serve("sleep 1000 &\necho $! > \"$DIR/grandchild\"\ncat '" + ready_ + "'\nread line\nexit 0\n");
  auto agent = make();
  ASSERT_TRUE(runtime_.run(agent->start()));
  const pid_t grandchild = testing::pid_from(file("grandchild"), 5s);
  ASSERT_GT(grandchild, 0);
  auto leader = testing::children_named("orbivel");
  ASSERT_EQ(leader.size(), 1u);

  runtime_.log().clear();
  const auto killed = Clock::now();
  ::kill(leader[0], SIGKILL);
  ASSERT_TRUE(runtime_.log().wait_for(1, 10s));
  EXPECT_LT(Clock::now() - killed, 2s);
  auto status = runtime_.log().statuses().front();
  EXPECT_EQ(status.state, "failed");
  EXPECT_EQ(status.error, "The local Agent exited unexpectedly (signal: 9 (SIGKILL)).");
  EXPECT_EQ(status.address, "127.0.0.1:43100");
  EXPECT_EQ(status.recovery_commands, (std::vector<std::string>{"retry", "restart", "providers"}));
  EXPECT_TRUE(testing::ends_within(grandchild, 5s));
  EXPECT_EQ(runtime_.run(agent->status()), status);
}

// Stop writes the shutdown record; an agent that obeys exits and one that ignores it is killed
// at the limit. Either way what it left in its group dies, and the agent is stopped.
TEST_F(FakeAgentTest, StopEndsTheAgentAndItsGroup) {
  settings_.shutdown_limit = 3s;
  struct Case {
    std::string name;
    std::string tail;
    bool obeys;
  };
  const Case cases[] = {
      {"obeys",
       "read line\n[ \"$line\" = '{\"version\":2,\"event\":\"shutdown\"}' ] && exit 0\n"
       "exec sleep 1000\n",
       true},
      {"ignores", "trap '' TERM INT\nexec sleep 1000\n", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file("grandchild"));
    serve("sleep 1000 &\necho $! > \"$DIR/grandchild\"\ncat '" + ready_ + "'\n" + c.tail);
    runtime_.log().clear();
    auto agent = make();
    ASSERT_TRUE(runtime_.run(agent->start())) << c.name;
    const pid_t grandchild = testing::pid_from(file("grandchild"), 5s);
    ASSERT_GT(grandchild, 0);
    const auto began = Clock::now();
    auto stopped = runtime_.run(agent->stop());
    const auto took = Clock::now() - began;
    EXPECT_TRUE(stopped) << c.name << ": " << stopped.error().chain();
    if (c.obeys) {
      EXPECT_LT(took, settings_.shutdown_limit) << c.name;
    } else {
      EXPECT_GE(took, settings_.shutdown_limit) << c.name;
    }
    EXPECT_TRUE(testing::ends_within(grandchild, 5s)) << c.name;
    EXPECT_TRUE(testing::children_named("orbivel").empty()) << c.name;
    EXPECT_TRUE(testing::children_named("sleep").empty()) << c.name;
    EXPECT_EQ(runtime_.log().statuses().back(), stopped_status()) << c.name;
    EXPECT_FALSE(runtime_.run(agent->current_connection())) << c.name;
  }
}

TEST_F(FakeAgentTest, AnAttachedAgentIsLeftAloneAndRefusesRestart) {
  serve("cat '" + attached_ + "'\nexit 0\n");
  auto agent = make();
  auto started = runtime_.run(agent->start());
  ASSERT_TRUE(started) << started.error().chain();
  auto ready = runtime_.log().statuses().back();
  EXPECT_EQ(ready.state, "ready");
  EXPECT_FALSE(ready.owned);
  EXPECT_EQ(ready.recovery_commands, std::vector<std::string>{"retry"});

  runtime_.log().clear();
  auto restarted = runtime_.run(agent->restart());
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().message,
            "This Agent is managed outside this Desktop. Restart it from its owner.");
  EXPECT_TRUE(runtime_.log().statuses().empty());
  // Another parent's agent has no runtime record here, so its own address stands.
  auto current = runtime_.run(agent->current_connection());
  ASSERT_TRUE(current);
  EXPECT_EQ(current->address, "127.0.0.1:43100");

  EXPECT_TRUE(runtime_.run(agent->stop()));
  EXPECT_EQ(runtime_.log().statuses(), std::vector<AgentStatus>{stopped_status()});
}

TEST_F(FakeAgentTest, RestartStopsThenStarts) {
  serve("cat '" + ready_ + "'\nread line\nexit 0\n");
  auto agent = make();
  EXPECT_EQ(runtime_.run(agent->status()), stopped_status());
  ASSERT_TRUE(runtime_.run(agent->restart()));
  ASSERT_TRUE(runtime_.run(agent->restart()));
  EXPECT_EQ(runtime_.log().states(),
            (std::vector<std::string>{"stopped", "restarting", "stopped", "starting", "ready",
                                      "restarting", "stopped", "starting", "ready"}));
  auto statuses = runtime_.log().statuses();
  EXPECT_FALSE(statuses[1].owned);
  EXPECT_TRUE(statuses[5].owned);
  EXPECT_EQ(statuses[5].recovery_commands, (std::vector<std::string>{"retry", "stop"}));
  EXPECT_EQ(launches(), "serve --managed --reuse\nserve --managed --reuse\n");
  EXPECT_EQ(testing::children_named("orbivel").size(), 1u);
  EXPECT_TRUE(runtime_.run(agent->stop()));
}

// A stop sent while a start runs waits for it, and a start sent while a stop runs waits in
// turn: one agent at a time, every change reported in order.
TEST_F(FakeAgentTest, StartsAndStopsTakeTurns) {
  serve("cat \"$DIR/gate\" > /dev/null\ncat '" + ready_ + "'\nread line\nexit 0\n");
  ASSERT_EQ(::mkfifo(file("gate").c_str(), 0600), 0);
  // One thread: the three calls reach the supervisor in the order they are made, and the
  // first launch waits at the gate until all three have.
  testing::SupervisorRuntime ordered(1);
  AgentSupervisor agent(ordered.hooks(), settings_);
  auto& pool = ordered.pool();
  auto starting = boost::asio::co_spawn(pool, agent.start(), boost::asio::use_future);
  auto stopping = boost::asio::co_spawn(pool, agent.stop(), boost::asio::use_future);
  auto starting_again = boost::asio::co_spawn(pool, agent.start(), boost::asio::use_future);
  testing::open_gate(file("gate"));
  ASSERT_TRUE(starting.get());
  EXPECT_TRUE(stopping.get());
  testing::open_gate(file("gate"));
  ASSERT_TRUE(starting_again.get());
  EXPECT_EQ(ordered.log().states(),
            (std::vector<std::string>{"starting", "ready", "stopped", "starting", "ready"}));
  EXPECT_EQ(testing::children_named("orbivel").size(), 1u);
  EXPECT_TRUE(ordered.run(agent.stop()));
}

TEST_F(FakeAgentTest, TransportAddressIsConfirmedOnlyForTheReadyAgent) {
  auto agent = make();
  const std::string pem(testing::kAgentCertificate);
  auto address = [&](std::string text, std::optional<std::string> certificate, bool local) {
    return runtime_.run(agent->transport_address(std::move(text), std::move(certificate), local));
  };
  const std::string unavailable = "The local Agent endpoint is unavailable.";
  EXPECT_EQ(address("203.0.113.9:7", std::nullopt, false).value_or("-"), "203.0.113.9:7");
  // No agent was ever ready.
  EXPECT_EQ(address("127.0.0.1:43100", pem, true).error().message, unavailable);

  serve("cat '" + ready_ + "'\nread line\nexit 0\n");
  ASSERT_TRUE(runtime_.run(agent->start()));
  // No runtime record beside the fixture's database: the address stands as given.
  EXPECT_EQ(address("127.0.0.1:43100", pem, true).value_or("-"), "127.0.0.1:43100");
  EXPECT_EQ(address("[::1]:9", pem, true).value_or("-"), "[::1]:9");
  struct Case {
    std::string address;
    std::optional<std::string> certificate;
  };
  const Case refused[] = {
      {"127.0.0.1:0", pem},
      {"10.0.0.1:43100", pem},
      {"[::ffff:127.0.0.1]:43100", pem},
      {"localhost:43100", pem},
      {"127.0.0.1:43100", std::nullopt},
      {"127.0.0.1:43100", std::string(testing::kOtherCertificate)},
      {"127.0.0.1:43100", std::string("not a certificate")},
  };
  for (const auto& c : refused) {
    auto answer = address(c.address, c.certificate, true);
    ASSERT_FALSE(answer) << c.address;
    EXPECT_EQ(answer.error().message, unavailable) << c.address;
  }
  ASSERT_TRUE(runtime_.run(agent->stop()));
  EXPECT_EQ(address("127.0.0.1:43100", pem, true).error().message, unavailable);
}

}  // namespace
}  // namespace orbivel_desktop::supervisor
