// What an agent keeps for the sessions it has created: the real `orbivel serve` with the fake
// adapter installed creates N sessions through "session.create" (no turns, no events) and its
// resident memory is read from /proc right after the last acknowledgement. Reported, in MB:
// idle_mb (the fresh agent before the first creation), created_mb (after N creations) and
// kb_per_session (the growth spread over the sessions).
//
// Baseline, in the same run: the same agent shut down and started again on the store the
// creations left, with a device connected as before (restarted_mb). x_restarted is
// created_mb / restarted_mb: what the running agent holds beyond what its durable state needs.
//
// ORBIVEL_BENCH_AGENT names another build of the program to measure (an earlier one, to set
// beside this one); this build's by default.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "adapter_script.hpp"
#include "agent_process.hpp"
#include "coordinator/workspace.hpp"
#include "device.hpp"
#include "fake_catalog/adapter_package.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = support::json;
namespace rpc = agent_protocol_contracts::rpc;
using orbivel_e2e::AgentProcess;
using orbivel_e2e::Device;

std::string member(const json::Value& record, std::string_view key) {
  const json::Value* found = record.find(key);
  return found && found->if_string() ? *found->if_string() : std::string();
}

std::uint16_t port_of(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
}

// Resident memory of a process, in MB.
double rss_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  throw std::runtime_error("no VmRSS");
}

// A data directory with the fake adapter installed and a workspace, kept across agent runs.
class Home {
 public:
  Home() {
    char pattern[] = "/tmp/orbivel-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    base_ = pattern;
    workspace_ = base_ / "workspace";
    std::filesystem::create_directories(workspace_);
    const auto script = base_ / "script.json";
    std::ofstream(script) << orbivel_e2e::adapter_script({});
    fake_catalog::AdapterPackage fake{.program = ORBIVEL_FAKE_ADAPTER, .args = {script.string()}};
    if (auto failed =
            fake_catalog::install_adapter(base_ / "orbivel" / "production" / "adapters", fake)) {
      throw std::runtime_error(*failed);
    }
  }
  ~Home() {
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }
  const std::filesystem::path& base() const { return base_; }
  const std::filesystem::path& workspace() const { return workspace_; }

 private:
  std::filesystem::path base_;
  std::filesystem::path workspace_;
};

// One run of the agent on a home, with a device connected to it.
class Agent {
 public:
  explicit Agent(const Home& home) {
    const char* program = std::getenv("ORBIVEL_BENCH_AGENT");
    process_ = std::make_unique<AgentProcess>(
        program ? std::string(program) : std::string(ORBIVEL_EXECUTABLE),
        std::vector<std::string>{"serve", "--managed", "--addr", "127.0.0.1:0"},
        std::vector<std::string>{"XDG_DATA_HOME=" + home.base().string(), "HOME=/nonexistent",
                                 "PATH=/usr/bin:/bin"});
    auto line = process_->read_line(60s);
    if (!line) throw std::runtime_error("no ready line: " + process_->errors());
    auto ready = json::parse(*line);
    if (!ready) throw std::runtime_error("bad ready line");
    auto connected = Device::connect({.port = port_of(member(*ready, "listen_addr")),
                                      .fingerprint = member(*ready, "fingerprint"),
                                      .token = member(*ready, "token"),
                                      .device_id = "bench"});
    if (auto* error = std::get_if<std::string>(&connected)) throw std::runtime_error(*error);
    device_.emplace(std::move(std::get<Device>(connected)));
    // A first answered query: the agent is serving, and its first connection is set up.
    if (!device_->query("ready", "sessions.list")) throw std::runtime_error("no sessions.list");
  }
  ~Agent() {
    device_.reset();
    process_->close_input();
    (void)process_->wait_exit(60s);
  }

  Device& device() { return *device_; }
  double rss_mb() const { return ::rss_mb(process_->pid()); }

 private:
  std::unique_ptr<AgentProcess> process_;
  std::optional<Device> device_;
};

bool accepted(const std::optional<rpc::AgentCommandAck>& ack) {
  return ack && ack->status == rpc::ReplyStatus::Accepted;
}

void BM_SessionCreations(benchmark::State& state) {
  const auto sessions = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Home home;
    double idle = 0;
    double created = 0;
    {
      Agent agent(home);
      idle = agent.rss_mb();
      const std::string workspace_id = orbivel_agent::coordinator::workspace_id(
          std::filesystem::canonical(home.workspace()).string());
      if (!accepted(agent.device().agent_command(
              "open", "workspace.open",
              json::to_text(orbivel_e2e::object({{"path", home.workspace().string()}}))))) {
        state.SkipWithError("workspace.open refused");
        return;
      }
      for (int i = 0; i < sessions; ++i) {
        const std::string id = "s" + std::to_string(i);
        if (!accepted(agent.device().agent_command(
                "c" + id, "session.create",
                json::to_text(orbivel_e2e::object(
                    {{"session_id", id}, {"workspace_id", workspace_id}, {"harness", "fake"}}))))) {
          state.SkipWithError("session.create refused");
          return;
        }
      }
      created = agent.rss_mb();
    }
    Agent restarted(home);
    const double baseline = restarted.rss_mb();
    state.counters["idle_mb"] = idle;
    state.counters["created_mb"] = created;
    state.counters["restarted_mb"] = baseline;
    state.counters["x_restarted"] = created / baseline;
    state.counters["kb_per_session"] = (created - idle) * 1024.0 / sessions;
  }
}
BENCHMARK(BM_SessionCreations)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Repetitions(1)  // a figure of memory, not of time: one agent's run each
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
