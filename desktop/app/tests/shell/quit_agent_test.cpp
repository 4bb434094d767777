// The orderly quit with the real agent running a turn: the real `orbivel` program, supervised as
// the desktop supervises it, runs a session of the scripted adapter that waits on an approval
// when the quit comes. The agent must leave on its shutdown record, well inside the stop limit,
// and the session's history must be whole when the agent starts again.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter_script.hpp"
#include "agent_process.hpp"
#include "coordinator/workspace.hpp"
#include "device.hpp"
#include "fake_catalog/adapter_package.hpp"
#include "shell/app.hpp"
#include "shell/lifecycle.hpp"
#include "supervisor/supervisor.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = support::json;
namespace shell = orbivel_desktop::shell;
namespace supervisor = orbivel_desktop::supervisor;
namespace e2e = orbivel_e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using adapter_protocol::item::ItemStatus;

// A first start makes the identity and the database: generous on a loaded machine.
constexpr auto start_limit = 90s;

std::uint16_t port_of(const std::string& address) {
  const auto colon = address.rfind(':');
  return colon == std::string::npos
             ? 0
             : static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1)));
}

std::string member(const json::Value& record, std::string_view key) {
  const json::Value* found = record.find(key);
  return found && found->if_string() ? *found->if_string() : std::string();
}

bool pending_approval(const e2e::rpc::Event& event) {
  auto found = e2e::item_of(event);
  return found && found->kind == adapter_protocol::item::kind::kApproval &&
         found->status == ItemStatus::pending;
}

std::vector<std::string> agent_environment(const fs::path& home) {
  std::vector<std::string> environment = {"XDG_DATA_HOME=" + home.string(), "HOME=" + home.string(),
                                          "PATH=/usr/bin:/bin"};
  // A sanitized build of the agent reports the way the test run asked for.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name))
      environment.push_back(name + ("=" + std::string(value)));
  }
  return environment;
}

class QuitWithAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/orbivel-quit-agent-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    base_ = pattern;
    home_ = base_ / "home";
    data_ = home_ / "orbivel" / "production";
    fs::create_directories(data_);
    fs::permissions(home_ / "orbivel", fs::perms::owner_all);
    fs::permissions(data_, fs::perms::owner_all);
    // A port of the system's choice, never the default one.
    std::ofstream(data_ / "agent.network.json")
        << R"({"version":1,"listen_address":"127.0.0.1:0"})";
    fs::permissions(data_ / "agent.network.json", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(base_ / "resources");
    fs::create_symlink(ORBIVEL_EXECUTABLE, base_ / "resources" / "orbivel");
    fs::create_directories(workspace_ = base_ / "workspace");

    // The turn streams a message, then waits for an approval nobody gives.
    std::vector<json::Value> steps = e2e::streamed_message(5);
    for (auto& step : e2e::approval()) steps.push_back(step);
    const auto script = base_ / "script.json";
    std::ofstream(script) << e2e::adapter_script(steps);
    fake_catalog::AdapterPackage fake{.program = ORBIVEL_FAKE_ADAPTER, .args = {script.string()}};
    ASSERT_EQ(fake_catalog::install_adapter(data_ / "adapters", fake), std::nullopt);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // Opens the workspace, creates session "s1" of the scripted adapter and starts its turn; the
  // events up to the pending approval.
  std::vector<e2e::rpc::Event> run_turn(e2e::Device& device) {
    auto opened = device.agent_command("open-1", "workspace.open",
                                       json::to_text(e2e::object({{"path", workspace_.string()}})));
    EXPECT_TRUE(opened && opened->status == e2e::rpc::ReplyStatus::Accepted);
    const std::string workspace_id =
        orbivel_agent::coordinator::workspace_id(fs::canonical(workspace_).string());
    auto created = device.agent_command(
        "create-1", "session.create",
        json::to_text(e2e::object(
            {{"session_id", "s1"}, {"workspace_id", workspace_id}, {"harness", "fake"}})));
    EXPECT_TRUE(created && created->status == e2e::rpc::ReplyStatus::Accepted);
    if (!device.subscribe("s1", std::nullopt)) return {};
    auto started =
        device.command("s1", "c1", "turn.start", R"({"input":[{"type":"text","text":"hi"}]})");
    EXPECT_TRUE(started && started->status == e2e::rpc::ReplyStatus::Accepted);
    return device.events_until(pending_approval);
  }

  fs::path base_, home_, data_, workspace_;
};

TEST_F(QuitWithAgent, AQuitDuringATurnStopsTheAgentInOrderAndTheSessionIsWholeAfterwards) {
  shell::App app(shell::AppSettings{"app.orbivel.QuitWithAgent"});
  std::shared_ptr<supervisor::AgentSupervisor> agent;
  std::shared_ptr<shell::Lifecycle> lifecycle;
  std::mutex mutex;
  std::vector<std::string> states;
  std::vector<std::string> diagnostics;
  std::promise<std::optional<supervisor::AgentConnection>> connection_slot;
  auto connection_ready = connection_slot.get_future();
  Clock::duration stop_took{};
  std::optional<std::string> stop_error;

  supervisor::SupervisorSettings settings;
  settings.directories.resources = base_ / "resources";
  orbivel_desktop::host::Environment environment;
  for (const auto& entry : agent_environment(home_)) {
    const auto equals = entry.find('=');
    environment.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
  }
  settings.environment = std::move(environment);
  settings.paths_limit = start_limit;
  settings.ready_limit = start_limit;
  settings.discovery_exit_limit = 30s;
  settings.diagnostics = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    diagnostics.emplace_back(line);
  };
  const auto shutdown_limit = settings.shutdown_limit;

  app.set_setup_hook([&](shell::App& a) -> support::Result<void> {
    supervisor::SupervisorHooks hooks;
    hooks.executor = a.executor();
    hooks.blocking = a.blocking_executor();
    hooks.emit = [&](const supervisor::AgentStatus& status) {
      std::lock_guard lock(mutex);
      states.push_back(status.state);
    };
    agent = std::make_shared<supervisor::AgentSupervisor>(std::move(hooks), settings);
    shell::QuitSteps steps;
    steps.stop_agent = [&]() -> boost::asio::awaitable<std::optional<std::string>> {
      const auto started = Clock::now();
      auto stopped = co_await agent->stop();
      stop_took = Clock::now() - started;
      if (!stopped) stop_error = stopped.error().message;
      co_return stopped ? std::nullopt : std::optional<std::string>(stopped.error().message);
    };
    shell::LifecycleSettings lifecycle_settings;
    lifecycle_settings.icon = shell::WindowIcon{1, 1, std::string(4, '\x7f')};
    lifecycle_settings.icon_directory = base_ / "icons";
    lifecycle = std::make_shared<shell::Lifecycle>(a, std::move(lifecycle_settings),
                                                   shell::MenuActions{}, std::move(steps));
    if (auto installed = lifecycle->install(); !installed) return installed;
    // Without captures: the closure is gone before the task runs, its parameters are not.
    auto start = [](std::shared_ptr<supervisor::AgentSupervisor> agent,
                    std::promise<std::optional<supervisor::AgentConnection>>* slot)
        -> boost::asio::awaitable<void> {
      auto started = co_await agent->start();
      EXPECT_TRUE(started) << started.error().chain();
      slot->set_value(started ? std::optional(*started) : std::nullopt);
    };
    a.spawn(start(agent, &connection_slot));
    return {};
  });

  // The person's side: a device runs the turn, then the tray's quit is chosen while it waits.
  std::vector<e2e::rpc::Event> accepted;
  std::optional<e2e::Device> device;
  std::thread person([&] {
    std::optional<supervisor::AgentConnection> connection;
    if (connection_ready.wait_for(start_limit + 10s) == std::future_status::ready) {
      connection = connection_ready.get();
    }
    if (connection) {
      auto connected = e2e::Device::connect({.port = port_of(connection->address),
                                             .fingerprint = connection->fingerprint,
                                             .token = connection->token,
                                             .device_id = "phone"});
      if (auto* made = std::get_if<e2e::Device>(&connected)) {
        device.emplace(std::move(*made));
        accepted = run_turn(*device);
      } else {
        ADD_FAILURE() << std::get<std::string>(connected);
      }
    }
    app.post_to_main([&] { lifecycle->menu_event(shell::menu_quit); });
  });
  const int status = app.run();
  person.join();

  EXPECT_EQ(status, 0);
  ASSERT_FALSE(accepted.empty()) << "the turn never reached its approval";
  ASSERT_TRUE(pending_approval(accepted.back()));
  EXPECT_FALSE(stop_error) << *stop_error;
  // Gone on its shutdown record: inside the limit after which it would have been killed, and
  // its runtime record removed as only a clean exit does.
  EXPECT_LT(stop_took, shutdown_limit);
  EXPECT_FALSE(fs::exists(data_ / "agent.runtime.json"));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(states, (std::vector<std::string>{"starting", "ready", "stopped"}));
    for (const auto& line : diagnostics) ADD_FAILURE() << "agent diagnostic: " << line;
  }
  if (device) device->close();

  // Started again on the same data, the agent has every event accepted before the quit, in
  // order, and the interrupted turn is settled rather than left running.
  e2e::AgentProcess again({"serve", "--managed"}, agent_environment(home_));
  ASSERT_TRUE(again.started());
  auto line = again.read_line(start_limit);
  ASSERT_TRUE(line) << again.errors();
  auto ready = json::parse(*line);
  ASSERT_TRUE(ready) << *line;
  auto connected = e2e::Device::connect({.port = port_of(member(*ready, "listen_addr")),
                                         .fingerprint = member(*ready, "fingerprint"),
                                         .token = member(*ready, "token"),
                                         .device_id = "phone"});
  ASSERT_TRUE(std::holds_alternative<e2e::Device>(connected)) << std::get<std::string>(connected);
  auto& phone = std::get<e2e::Device>(connected);
  ASSERT_TRUE(phone.subscribe("s1", 1));
  auto replayed = phone.events_until(e2e::settles_turn);
  ASSERT_FALSE(replayed.empty());
  ASSERT_GE(replayed.size() + 1, accepted.size());
  for (std::size_t i = 1; i < accepted.size(); ++i) EXPECT_EQ(replayed[i - 1], accepted[i]);
  for (std::size_t i = 0; i < replayed.size(); ++i) EXPECT_EQ(replayed[i].seq, i + 2);
  EXPECT_NE(e2e::item_of(replayed.back())->status, ItemStatus::running);
  phone.close();
  again.close_input();
  EXPECT_EQ(again.wait_exit(30s), 0) << again.errors();
}

}  // namespace
