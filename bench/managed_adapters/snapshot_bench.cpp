// The adapter snapshot ("adapter.catalog") over a catalog of 64 adapters with 8 installed: while
// nothing runs (the baseline), and while an install holds the store lock in the middle of its
// download, which the snapshot must not wait for.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_catalog/adapter_package.hpp"
#include "fake_catalog/fake_catalog.hpp"
#include "managed_adapters/managed_adapters.hpp"

namespace fs = std::filesystem;
namespace ma = orbivel_agent::managed_adapters;

namespace {

// A temporary adapter store and an in-process package service are set up by Agent, then snapshot()
// is timed on the opened owner. Two promises steer the held download: reached tells the benchmark
// that the download has paused, and release lets it go on. The pause lasts through the whole timed
// loop, because release is set only in Agent's destructor.
constexpr int kAdapters = 64;
constexpr int kInstalled = 8;

struct Agent {
  Agent() {
    // mkdtemp writes the chosen name over the X's in place, so the path is taken from pattern
    // after the call.
    std::string pattern = (fs::temp_directory_path() / "orbivel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    std::vector<support::json::Value> records;
    for (int i = 0; i < kAdapters; ++i) {
      fake_catalog::AdapterPackage package{.id = "adapter-" + std::to_string(i),
                                           .program = "/bin/true"};
      // A value returned by install_adapter means failure. Only adapters 0 to 7 are installed, but
      // all 64 get a catalog record.
      if (i < kInstalled &&
          fake_catalog::install_adapter(dir / "adapters", package) != std::nullopt) {
        std::abort();
      }
      records.push_back(fake_catalog::serve_package(service, package));
    }
    // The last adapter's download stops after its first bytes until the agent goes.
    const auto& held = records.back();
    const std::string path = "/packages/adapter-" + std::to_string(kAdapters - 1) + "-1.0.0.tar.gz";
    auto built = fake_catalog::build_package(
        {.id = "adapter-" + std::to_string(kAdapters - 1), .program = "/bin/true"},
        *held.find("url")->if_string());
    service.route(path, {fake_catalog::Reply{.body = built.archive,
                                             .pause =
                                                 [this] {
                                                   // A promise can be set only once, so the pause may
                                                   // run a single time per Agent.
                                                   reached.set_value();
                                                   released.wait();
                                                 },
                                             .pause_after = 16}});
    auto catalog = ma::am::catalog::Catalog::parse(fake_catalog::catalog_text(records));
    if (!catalog) std::abort();
    auto opened = ma::ManagedAdapters::open(dir / "adapters", std::move(*catalog));
    if (!opened) std::abort();
    owner = *opened;
  }
  ~Agent() {
    // Must come first: the paused download blocks on this, and the wait below could not see its
    // install finish.
    release.set_value();
    // The held install ends (its launch is no longer refused) before the store goes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline ends the polling after ten seconds if the launch is still refused.
    while (!owner->launch("adapter-" + std::to_string(kAdapters - 1)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    owner.reset();
    fs::remove_all(dir);
  }
  void hold_an_install() {
    // Waits only for an install that started, since one that was refused would never reach the
    // pause.
    if (owner->start_install("adapter-" + std::to_string(kAdapters - 1), "bench")) {
      reached_future.wait();
    }
  }

  fs::path dir;
  fake_catalog::FakeCatalog service;
  std::promise<void> reached;
  // Each future is taken from the promise declared just above it, so these members must keep their
  // order.
  std::shared_future<void> reached_future = reached.get_future().share();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::shared_ptr<ma::ManagedAdapters> owner;
};

void BM_SnapshotIdle(benchmark::State& state) {
  Agent agent;
  for (auto _ : state) benchmark::DoNotOptimize(agent.owner->snapshot());
}
BENCHMARK(BM_SnapshotIdle)->Unit(benchmark::kMicrosecond);

void BM_SnapshotDuringAnInstall(benchmark::State& state) {
  Agent agent;
  agent.hold_an_install();
  for (auto _ : state) benchmark::DoNotOptimize(agent.owner->snapshot());
}
BENCHMARK(BM_SnapshotDuringAnInstall)->Unit(benchmark::kMicrosecond);

}  // namespace
