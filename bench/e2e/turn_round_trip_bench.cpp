// A turn's round trip through the whole agent: a device on this computer sends "turn.start" to
// the real `orbivel serve`, the agent runs it on the fake adapter (installed as an adapter
// package), the adapter streams a message in 100 content deltas, and the device waits for the
// event that settles the turn. Reported: the median and 99th percentile turn in milliseconds
// (p50_ms, p99_ms) over the iterations.
//
// The baseline, in the same run and on the same socket: one query ("workspaces.list") answered
// by the agent, the floor of a device's round trip through the TLS websocket, the hub and the
// coordinator.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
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
using Clock = std::chrono::steady_clock;

std::string member(const json::Value& record, std::string_view key) {
  const json::Value* found = record.find(key);
  return found && found->if_string() ? *found->if_string() : std::string();
}

std::uint16_t port_of(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
}

// One agent with one session, served from a temporary directory for the whole program.
class Agent {
 public:
  Agent() {
    char pattern[] = "/tmp/orbivel-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    base_ = pattern;
    const auto data_dir = base_ / "orbivel" / "production";
    const auto workspace = base_ / "workspace";
    std::filesystem::create_directories(workspace);
    const auto script = base_ / "script.json";
    std::ofstream(script) << orbivel_e2e::adapter_script(orbivel_e2e::streamed_message(100));
    fake_catalog::AdapterPackage fake{.program = ORBIVEL_FAKE_ADAPTER, .args = {script.string()}};
    if (auto failed = fake_catalog::install_adapter(data_dir / "adapters", fake)) {
      throw std::runtime_error(*failed);
    }
    process_ = std::make_unique<AgentProcess>(
        std::vector<std::string>{"serve", "--managed", "--addr", "127.0.0.1:0"},
        std::vector<std::string>{"XDG_DATA_HOME=" + base_.string(), "HOME=/nonexistent",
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

    auto opened =
        device_->agent_command("open", "workspace.open",
                               json::to_text(orbivel_e2e::object({{"path", workspace.string()}})));
    const std::string workspace_id =
        orbivel_agent::coordinator::workspace_id(std::filesystem::canonical(workspace).string());
    auto created = device_->agent_command(
        "create", "session.create",
        json::to_text(orbivel_e2e::object(
            {{"session_id", "s1"}, {"workspace_id", workspace_id}, {"harness", "fake"}})));
    if (!opened || opened->status != rpc::ReplyStatus::Accepted || !created ||
        created->status != rpc::ReplyStatus::Accepted || !device_->subscribe("s1", std::nullopt)) {
      throw std::runtime_error("no session");
    }
  }
  ~Agent() {
    device_.reset();
    process_->close_input();
    (void)process_->wait_exit(30s);
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }

  Device& device() { return *device_; }

 private:
  std::filesystem::path base_;
  std::unique_ptr<AgentProcess> process_;
  std::optional<Device> device_;
};

Agent& agent() {
  static Agent shared;
  return shared;
}

void report_percentiles(benchmark::State& state, std::vector<double> samples_ms) {
  if (samples_ms.empty()) return;
  std::sort(samples_ms.begin(), samples_ms.end());
  auto at = [&](double q) {
    return samples_ms[std::min(
        samples_ms.size() - 1,
        static_cast<std::size_t>(q * static_cast<double>(samples_ms.size())))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

void BM_QueryRoundTrip(benchmark::State& state) {
  Device& device = agent().device();
  std::vector<double> samples;
  std::uint64_t n = 0;
  for (auto _ : state) {
    const auto begun = Clock::now();
    auto reply = device.query("q" + std::to_string(n++), "workspaces.list");
    if (!reply) {
      state.SkipWithError("no reply");
      return;
    }
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
  }
  report_percentiles(state, std::move(samples));
}
BENCHMARK(BM_QueryRoundTrip)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TurnRoundTrip100Deltas(benchmark::State& state) {
  Device& device = agent().device();
  std::vector<double> samples;
  std::uint64_t n = 0;
  for (auto _ : state) {
    const auto begun = Clock::now();
    auto ack = device.command("s1", "turn-" + std::to_string(n++), "turn.start",
                              R"({"input":[{"type":"text","text":"hi"}]})");
    if (!ack || ack->status != rpc::ReplyStatus::Accepted ||
        device.events_until(orbivel_e2e::settles_turn).empty()) {
      state.SkipWithError("turn did not settle");
      return;
    }
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
  }
  report_percentiles(state, std::move(samples));
}
BENCHMARK(BM_TurnRoundTrip100Deltas)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
