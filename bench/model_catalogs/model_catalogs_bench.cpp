// "adapter.models" answers from the cache and never waits for an adapter: its latency while the
// two refresh slots of the process hang on silent adapters, beside the same query with nothing
// running in the background (the baseline). Each iteration is one query as a connection offers
// it; the p50 and p99 of the single calls are reported as counters (microseconds).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_protocol_core/multi/hub/testing/fakes.hpp"
#include "agent_protocol_core/protocol/capabilities.hpp"
#include "coordinator/agent_coordinator.hpp"
#include "store/discovery_cache.hpp"
#include "store/schema.hpp"
#include "support/json/write.hpp"

namespace rpc = agent_protocol_contracts::rpc;
namespace fs = std::filesystem;
namespace json = support::json;
using namespace orbivel_agent;

namespace {

// Answers every request but "health", which it never answers.
constexpr std::string_view kSilentScript = R"({"methods":{"health":{"silent":true}}})";

struct World {
  World() : work(io.get_executor()) {
    std::string pattern = (fs::temp_directory_path() / "orbivel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    std::ofstream(dir / "silent.json") << kSilentScript;
    std::map<std::string, harness::HarnessConfig> adapters;
    for (const char* id : {"fast", "hang-a", "hang-b"}) {
      harness::HarnessConfig config;
      config.harness = id;
      config.program = ORBIVEL_FAKE_ADAPTER;
      config.args = {(dir / "silent.json").string()};
      config.working_directory = dir.string();
      config.ready = true;
      adapters[id] = config;
    }
    auto opened =
        store::schema::open_with_attachment_root((dir / "agent.sqlite").string(), dir / "att");
    if (!opened) std::abort();
    store.emplace(*opened);
    coordinator::CoordinatorSettings settings;
    settings.discovery_limit = std::chrono::minutes(10);  // the hangs outlast the run
    authorizer->grant("tok", "grant", "device-1");
    coordinator = coordinator::AgentCoordinator::with_authorizer(
        *opened, authorizer, adapters, agent_protocol_core::protocol::capabilities::default_agent(),
        nullptr, pools.executors(io.get_executor()), settings);
    rpc::Hello hello{3, 1, "tok", "desktop", "device-1"};
    coordinator->hub()->handle("device-1", rpc::Envelope{3, 1, std::move(hello)});
    fs::create_directory(dir / "project");
    workspace_id = coordinator->open_workspace((dir / "project").string())->id;
    thread = std::thread([this] { io.run(); });

    // The catalog asked for is fresh in the store: the queries themselves start nothing.
    auto launch = coordinator->launch_config("fast");
    const auto key = harness::RuntimeKey::with_environment(launch->config, launch->environment);
    auto catalog = store::AdapterModels::pending("fast", workspace_id, 1);
    catalog.checked_at = coordinator->now_ms();
    if (!store::save_discovery(*store, key.fingerprint + ":0", catalog)) std::abort();
  }

  // Both refresh slots taken by adapters that never answer.
  void hang_two_refreshes() {
    if (hanging) return;
    hanging = true;
    for (const char* id : {"hang-a", "hang-b"}) offer(id);
    // Until both refreshes hold their adapters (an operation owner on each pooled process).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!holds("hang-a") || !holds("hang-b")) {
      if (std::chrono::steady_clock::now() > deadline) std::abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  bool holds(const std::string& adapter) {
    const auto keys = coordinator->pool().provider_keys(adapter);
    return !keys.empty() && coordinator->pool().hosted(keys.front()) > 0;
  }

  std::optional<std::vector<rpc::Envelope>> offer(std::string_view adapter) {
    const std::string payload =
        json::to_text(json::Object{{"id", std::string(adapter)}, {"workspace_id", workspace_id}});
    return std::vector<rpc::Envelope>{
        coordinator->adapter_models_query("device-1", rpc::Query{"q1", "adapter.models", payload})};
  }

  fs::path dir;
  boost::asio::io_context io;
  coordinator::CoordinatorPools pools;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::thread thread;
  std::optional<store::SqliteStore> store;
  std::shared_ptr<agent_protocol_core::multi::hub::testing::FakeAuthorizer> authorizer =
      std::make_shared<agent_protocol_core::multi::hub::testing::FakeAuthorizer>();
  std::shared_ptr<coordinator::AgentCoordinator> coordinator;
  std::string workspace_id;
  bool hanging = false;
};

// Two agents, each left to the end of the process: the hanging refreshes hold theirs until
// then, and the silent adapters end when their standard input closes with it. The baseline's
// agent never starts a refresh, so the two benchmarks are valid in either order.
World& quiet_world() {
  static auto* w = new World;
  return *w;
}
World& hanging_world() {
  static auto* w = new World;
  return *w;
}

void report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void run_queries(benchmark::State& state, World& w) {
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto replies = w.offer("fast");
    const auto took = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(replies);
    micros.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  report(state, micros);
}

void BM_ModelsQueryBaseline(benchmark::State& state) {
  run_queries(state, quiet_world());
}
BENCHMARK(BM_ModelsQueryBaseline)->Unit(benchmark::kMicrosecond);

void BM_ModelsQueryWhileTwoRefreshesHang(benchmark::State& state) {
  hanging_world().hang_two_refreshes();
  run_queries(state, hanging_world());
}
BENCHMARK(BM_ModelsQueryWhileTwoRefreshesHang)->Unit(benchmark::kMicrosecond);

}  // namespace
