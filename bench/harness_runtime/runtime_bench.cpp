// The session runtime on the fake adapter and a real SQLite file.
//
// BM_TurnToStoredCompletion: "turn.start" until the completed turn is stored, for a turn whose
// adapter streams 100 content deltas and settles one message. Its baseline,
// BM_AdapterTurnBaseline, is the same adapter answering the same "start_turn" with the same
// notifications, read straight off the bridge: the adapter's and the pipe's share of the time.
// BM_TurnToStoredCompletionFullSync is the same turn with the store at synchronous FULL, the
// level before the directory sync after each commit: that sync's share of the turn.
//
// BM_PumpContent/N: content notifications per second through N runtimes sharing one adapter
// (every pump sees every message); BM_BridgeContentBaseline reads the same flood without one.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "adapter_protocol/item.hpp"
#include "harness/runtime/fake_script.hpp"
#include "harness/runtime/harness_runtime.hpp"
#include "store/schema.hpp"
#include "store/session_rows.hpp"
#include "support/json/write.hpp"

namespace {

using namespace orbivel_agent;
using namespace orbivel_agent::harness;
namespace asio = boost::asio;
namespace json = support::json;
namespace rpc = agent_protocol_contracts::rpc;
namespace fake = orbivel_agent::harness::runtime::testing;

// The fake's script: start_turn streams `before` and answers with a stop reason.
json::Value script(json::Array before) {
  return fake::adapter_script(
      fake::object({{"before", json::Value(std::move(before))},
                    {"result", fake::object({{"stopReason", "end_turn"}})}}));
}

json::Value content(int n) {
  return fake::content("m1", "delta " + std::to_string(n) + " ");
}

json::Array streamed_turn() {
  json::Array before;
  before.push_back(fake::send(fake::item("m1", "message", "running")));
  for (int i = 0; i < 100; ++i) before.push_back(fake::send(content(i)));
  before.push_back(fake::send(fake::item("m1", "message", "completed")));
  return before;
}

constexpr int kFlood = 1000;  // below the broadcast's 1024: nobody lags

// The deltas of one open item (opened first, so the grammar check has nothing to report).
json::Array flood() {
  json::Array before = streamed_turn();
  before.resize(1);
  before.push_back(fake::object({{"do", "flood"}, {"count", kFlood}, {"value", content(0)}}));
  return before;
}

// An io context on two threads, a blocking pool of two and a store file, as in the agent.
class World {
 public:
  World() : work_(asio::make_work_guard(io)) {
    // The store's file lives under $TMPDIR (else /tmp), so a run can pick its disk.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/orbivel-bench-XXXXXX";
    dir_ = ::mkdtemp(pattern.data());
    auto opened = store::schema::open_with_attachment_root((dir_ / "agent.sqlite").string(),
                                                           dir_ / "attachments");
    if (!opened) std::abort();
    db.emplace(std::move(*opened));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~World() {
    for (auto& r : runtimes) r->retire();
    runtimes.clear();
    if (bridge) {
      asio::co_spawn(io, bridge->client()->shutdown(), asio::use_future).wait();
      bridge.reset();
    }
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
    blocking.join();
    std::filesystem::remove_all(dir_);
  }

  void spawn(json::Value script_value) {
    const auto path = dir_ / "script.json";
    std::ofstream(path) << json::to_text(script_value);
    AdapterConfig config;
    config.program = ORBIVEL_FAKE_ADAPTER;
    config.args = {path.string()};
    auto started = SharedBridge::spawn_managed(io.get_executor(), config, {}, nullptr);
    if (!started) std::abort();
    bridge = *started;
  }

  std::shared_ptr<runtime::HarnessRuntime> start(std::string session) {
    (void)store::save_session_meta(*db, session, "W", "fake", "Bench");
    HarnessConfig config;
    config.harness = "fake";
    config.default_workspace = dir_.string();
    runtime::RuntimeStart start{.session_id = session,
                                .store = *db,
                                .config = config,
                                .bridge = bridge,
                                .diagnostics = std::nullopt,
                                .prepared = std::nullopt,
                                .executor = io.get_executor(),
                                .blocking = blocking.get_executor(),
                                .settings = {}};
    auto runtime = runtime::HarnessRuntime::start(std::move(start));
    if (!runtime) std::abort();
    runtimes.push_back(*runtime);
    return *runtime;
  }

  // The task's end; false when it did not end within 10 s (it is then left running).
  bool await(asio::awaitable<void> task) {
    auto done = asio::co_spawn(io, std::move(task), asio::use_future);
    return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

  asio::io_context io;
  asio::thread_pool blocking{2};
  std::optional<store::SqliteStore> db;
  std::shared_ptr<SharedBridge> bridge;
  std::vector<std::shared_ptr<runtime::HarnessRuntime>> runtimes;

 private:
  std::filesystem::path dir_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

bool settled_turn(const rpc::Envelope& e) {
  if (!e.body || !std::holds_alternative<rpc::Event>(*e.body)) return false;
  auto it = adapter_protocol::item::read_item_text(std::get<rpc::Event>(*e.body).payload);
  return it && it->kind == "turn" && adapter_protocol::item::is_terminal(it->status);
}

asio::awaitable<void> until_settled(support::async::BroadcastReceiver<rpc::Envelope>& rx) {
  for (;;) {
    auto next = co_await rx.receive();
    if (!next) {
      if (next.error().kind == support::async::BroadcastError::Kind::lagged) continue;
      co_return;
    }
    if (settled_turn(*next)) co_return;
  }
}

asio::awaitable<void> count_chunks(support::async::BroadcastReceiver<rpc::Envelope>& rx,
                                   std::uint64_t wanted) {
  std::uint64_t seen = 0;
  while (seen < wanted) {
    auto next = co_await rx.receive();
    if (!next) {
      if (next.error().kind != support::async::BroadcastError::Kind::lagged) co_return;
      seen += next.error().missed;
      continue;
    }
    seen += std::holds_alternative<rpc::StreamChunk>(*next->body);
  }
}

void run_turns(benchmark::State& state, json::Array before, std::size_t runtimes,
               std::uint64_t chunks_per_runtime, bool full_sync = false) {
  World world;
  if (full_sync && !world.db->lock().connection().execute("PRAGMA synchronous = FULL")) {
    state.SkipWithError("cannot set the synchronous level");
    return;
  }
  world.spawn(script(std::move(before)));
  std::vector<std::shared_ptr<runtime::HarnessRuntime>> all;
  for (std::size_t i = 0; i < runtimes; ++i)
    all.push_back(world.start("session-" + std::to_string(i)));
  // Every runtime is bound to its adapter session before the first flood (until then a pump
  // drops what it cannot own).
  for (auto& r : all) {
    while (!r->bootstrap_settled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<support::async::BroadcastReceiver<rpc::Envelope>> rx;
  for (auto& r : all) rx.push_back(r->subscribe());
  int n = 0;
  for (auto _ : state) {
    const std::string id = "c" + std::to_string(n++);
    auto ack = all[0]->handle_command(
        orbivel_agent::harness::runtime::RuntimeCommand::turn_start, "device",
        rpc::Command{id, "turn.start", R"({"input":[{"text":"go"}]})", "session-0"});
    if (ack.status != rpc::ReplyStatus::Accepted) state.SkipWithError("turn refused");
    bool done = true;
    for (std::size_t i = 1; i < runtimes; ++i)
      done = done && world.await(count_chunks(rx[i], chunks_per_runtime));
    done = done && world.await(until_settled(rx[0]));
    if (!done) {
      state.SkipWithError("a runtime did not deliver the turn in time");
      break;
    }
  }
}

void BM_TurnToStoredCompletion(benchmark::State& state) {
  run_turns(state, streamed_turn(), 1, 0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TurnToStoredCompletion)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same turn at the store's former synchronous level (FULL): each commit waits for its
// files, but not for the directory after the journal's unlink, which EXTRA adds.
void BM_TurnToStoredCompletionFullSync(benchmark::State& state) {
  run_turns(state, streamed_turn(), 1, 0, true);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TurnToStoredCompletionFullSync)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same adapter traffic, read straight off the bridge.
void adapter_only(benchmark::State& state, json::Array before, std::size_t expected) {
  World world;
  world.spawn(script(std::move(before)));
  auto client = world.bridge->client();
  auto rx = client->subscribe();
  int n = 0;
  for (auto _ : state) {
    json::Value params = fake::object({{"providerSessionId", "p1"},
                                       {"turnId", "t" + std::to_string(n++)},
                                       {"input", json::Array{}},
                                       {"reasoning", fake::object({{"kind", "keep"}})}});
    (void)world.await([&]() -> asio::awaitable<void> {
      (void)co_await client->request("start_turn", std::move(params));
      for (std::size_t seen = 0; seen < expected;) {
        auto next = co_await rx.receive();
        if (!next) break;
        ++seen;
      }
    }());
  }
}

void BM_AdapterTurnBaseline(benchmark::State& state) {
  adapter_only(state, streamed_turn(), 102);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdapterTurnBaseline)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PumpContent(benchmark::State& state) {
  const auto runtimes = static_cast<std::size_t>(state.range(0));
  run_turns(state, flood(), runtimes, kFlood);
  state.SetItemsProcessed(state.iterations() * kFlood);
  state.counters["runtimes"] = static_cast<double>(runtimes);
}
BENCHMARK(BM_PumpContent)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BridgeContentBaseline(benchmark::State& state) {
  adapter_only(state, flood(), kFlood + 1);
  state.SetItemsProcessed(state.iterations() * kFlood);
}
BENCHMARK(BM_BridgeContentBaseline)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
