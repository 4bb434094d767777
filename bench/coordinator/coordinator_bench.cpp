// The coordinator's read-only paths against baselines measured in the same run.
//
// Listing: a folder of 10,000 files through filesystem.list_directory, beside the bare system
// calls the listing cannot avoid (readdir over the same folder, no JSON, no sort).
// Queries: a query the coordinator claims and answers itself ("workspaces.list" over a few
// registered folders), beside a query the hub answers ("session.info"), both offered the way a
// connection offers them.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_protocol_core/multi/hub/testing/fakes.hpp"
#include "agent_protocol_core/protocol/capabilities.hpp"
#include "coordinator/agent_coordinator.hpp"
#include "coordinator/filesystem.hpp"
#include "main/routes.hpp"
#include "store/schema.hpp"

namespace rpc = agent_protocol_contracts::rpc;
namespace fs = std::filesystem;
using namespace orbivel_agent;

namespace {

constexpr int kEntries = 10'000;

struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "orbivel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    for (int i = 0; i < kEntries; ++i) {
      std::ofstream(path / ("source-file-" + std::to_string(i) + ".cpp")) << "x";
    }
  }
  ~Folder() { fs::remove_all(path); }
  fs::path path;
};

Folder& folder() {
  static Folder f;
  return f;
}

void BM_ListDirectory10k(benchmark::State& state) {
  const std::string payload = R"({"path":")" + folder().path.string() + R"("})";
  for (auto _ : state) {
    auto listing = coordinator::filesystem::list_directory(payload);
    if (!listing) state.SkipWithError(listing.error().message.c_str());
    benchmark::DoNotOptimize(listing);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ListDirectory10k)->Unit(benchmark::kMillisecond);

void BM_ReaddirBaseline10k(benchmark::State& state) {
  const std::string path = folder().path.string();
  for (auto _ : state) {
    DIR* dir = ::opendir(path.c_str());
    std::size_t names = 0;
    while (const dirent* entry = ::readdir(dir)) names += entry->d_name[0] != '\0';
    ::closedir(dir);
    benchmark::DoNotOptimize(names);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ReaddirBaseline10k)->Unit(benchmark::kMillisecond);

struct World {
  World() {
    std::string pattern = (fs::temp_directory_path() / "orbivel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    auto opened =
        store::schema::open_with_attachment_root((dir / "agent.sqlite").string(), dir / "att");
    if (!opened) std::abort();
    authorizer->grant("tok", "grant", "device-1");
    coordinator = coordinator::AgentCoordinator::with_authorizer(
        *opened, authorizer, {}, agent_protocol_core::protocol::capabilities::default_agent(),
        nullptr, pools.executors(io.get_executor()));
    rpc::Hello hello{3, 1, "tok", "desktop", "device-1"};
    rpc::Envelope e{3, 1, std::move(hello)};
    coordinator->hub()->handle("device-1", std::move(e));
    for (int i = 0; i < 4; ++i) {
      fs::create_directory(dir / ("ws" + std::to_string(i)));
      (void)coordinator->open_workspace((dir / ("ws" + std::to_string(i))).string());
    }
    coordinator->hub()->register_session("s1", {"W", "codex", "Title"});
    routes.emplace(agent_routes(coordinator, pools.executors(io.get_executor()).blocking));
  }
  ~World() {
    coordinator.reset();
    fs::remove_all(dir);
  }
  fs::path dir;
  boost::asio::io_context io;
  coordinator::CoordinatorPools pools;
  std::shared_ptr<agent_protocol_core::multi::hub::testing::FakeAuthorizer> authorizer =
      std::make_shared<agent_protocol_core::multi::hub::testing::FakeAuthorizer>();
  std::shared_ptr<coordinator::AgentCoordinator> coordinator;
  std::optional<router::Router> routes;
};

World& world() {
  static World w;
  return w;
}

// A coordinator query answered by its handler on the calling thread: the floor of the routed one.
void BM_ClaimedQuery(benchmark::State& state) {
  auto& w = world();
  const rpc::Query query{"q1", "workspaces.list", ""};
  for (auto _ : state) {
    auto reply =
        w.coordinator->while_open([&] { return w.coordinator->workspaces_list_query(query); });
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ClaimedQuery);

// The same query as a connection hands it to the router: on the blocking pool, awaited.
void BM_ClaimedQueryAsync(benchmark::State& state) {
  auto& w = world();
  const rpc::Query query{"q1", "workspaces.list", ""};
  for (auto _ : state) {
    boost::asio::co_spawn(
        w.io,
        w.routes->route(router::Caller{"device-1", 1, nullptr},
                        rpc::Envelope{3, 1, rpc::envelope::Body(query)}),
        [](std::exception_ptr, router::Routed routed) { benchmark::DoNotOptimize(routed); });
    w.io.restart();
    w.io.run();
  }
}
BENCHMARK(BM_ClaimedQueryAsync);

// A query the hub answers, by its handler on the calling thread.
void BM_HubQueryBaseline(benchmark::State& state) {
  auto& w = world();
  const rpc::Query query{"q1", "session.info", "s1"};
  for (auto _ : state) {
    auto reply = w.coordinator->hub()->session_info(query);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_HubQueryBaseline);

}  // namespace
