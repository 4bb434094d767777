// Session work through the coordinator, each beside a baseline measured in the same run.
//
// BM_HandleOnLiveRuntime: `handle` of "session.permissions.set" (a real commit: the requested
// mode, its revision and the command's outcome in one transaction) for a session whose runtime
// is live on the fake adapter, as the hub calls it; p50 and p99 per command as counters. Its
// baseline, BM_CommitBaseline, is one transaction of the same store without the coordinator or
// the runtime: an event appended with its command outcome.
//
// BM_RelayThroughput: events per second that the delivery relay reads from the store and hands
// to the hub for one subscribed device, a relay started on each batch of 1,000 or 10,000 events
// (its first drain, as a notice starts one) and ended once the device has taken the batch.
// The device's side takes its envelopes as the transport does, when the hub's waker calls
// (/woken:1), or by polling the hub between yields (/woken:0). A batch of 1,000 is mostly the
// wake-ups of three idle threads (the relay's, its drainer's and the device's) beside the
// read; the batch of 10,000 is the relay's sustained rate. Its baseline, BM_ReadBaseline, is the
// store read the relay cannot avoid for the same batch, whole (/windowed:0) or in the relay's
// windows (/windowed:1). Each batch the relay hands over is also read bare, untimed, in the same
// moments: x_read is the relay's throughput as a multiple of that read's. All run a fixed number
// of batches: storing a batch (untimed) costs a commit per event.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_protocol_core/multi/hub/testing/fakes.hpp"
#include "agent_protocol_core/protocol/capabilities.hpp"
#include "coordinator/agent_coordinator.hpp"
#include "coordinator/relay.hpp"
#include "harness/runtime/fake_script.hpp"
#include "store/schema.hpp"
#include "store/session_rows.hpp"
#include "support/json/write.hpp"

namespace {

using namespace orbivel_agent;
namespace asio = boost::asio;
namespace json = support::json;
namespace rpc = agent_protocol_contracts::rpc;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The transport's side of the hub for the benchmark's one device: wakes a waiting taker.
class DeviceWaker : public agent_protocol_core::multi::hub::Waker {
 public:
  void wake(std::string_view, std::string_view) override {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    cv_.notify_one();
  }
  // Blocks until a wake came since the last call.
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return woken_; });
    woken_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

class World {
 public:
  World() : work_(asio::make_work_guard(io)) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/orbivel-bench-XXXXXX";
    dir = ::mkdtemp(pattern.data());
    auto opened =
        store::schema::open_with_attachment_root((dir / "agent.sqlite").string(), dir / "att");
    if (!opened) std::abort();
    db.emplace(std::move(*opened));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });

    std::ofstream(dir / "script.json")
        << json::to_text(harness::runtime::testing::adapter_script());
    harness::HarnessConfig config;
    config.program = ORBIVEL_FAKE_ADAPTER;
    config.args = {(dir / "script.json").string()};
    config.working_directory = dir.string();
    config.harness = "fake";
    config.default_workspace = dir.string();
    config.ready = true;
    authorizer->grant("tok", "grant", "device-1");
    coordinator = coordinator::AgentCoordinator::with_authorizer(
        *db, authorizer, {{"fake", config}},
        agent_protocol_core::protocol::capabilities::default_agent(), nullptr,
        pools.executors(io.get_executor()));
    coordinator->hub()->set_waker(waker);
    coordinator->hub()->handle("device-1",
                               rpc::Envelope{3, 1, rpc::Hello{3, 1, "tok", "desktop", "device-1"}});
    auto ws = coordinator->open_workspace(dir.string());
    if (!ws) std::abort();
    for (const char* session : {"live", "relayed"}) {
      (void)store::save_session_meta(*db, session, ws->id, "fake", "Bench");
      coordinator->hub()->register_session(session, {ws->id, "fake", "Bench"});
    }
    coordinator->hub()->handle(
        "device-1",
        rpc::Envelope{3, 1,
                      rpc::Subscribe{"sub", rpc::SessionSubscription{"relayed", std::nullopt}}});
  }
  ~World() {
    coordinator->shutdown();
    coordinator.reset();
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
    blocking.join();
    fs::remove_all(dir);
  }

  fs::path dir;
  asio::io_context io;
  asio::thread_pool blocking{2};
  coordinator::CoordinatorPools pools;
  std::optional<store::SqliteStore> db;
  std::shared_ptr<agent_protocol_core::multi::hub::testing::FakeAuthorizer> authorizer =
      std::make_shared<agent_protocol_core::multi::hub::testing::FakeAuthorizer>();
  std::shared_ptr<coordinator::AgentCoordinator> coordinator;
  std::shared_ptr<DeviceWaker> waker = std::make_shared<DeviceWaker>();

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

World& world() {
  static World w;
  return w;
}

void percentiles(benchmark::State& state, std::vector<Clock::duration>& samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  auto micros = [&](double q) {
    const auto at = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1));
    return std::chrono::duration<double, std::micro>(samples[at]).count();
  };
  state.counters["p50_us"] = micros(0.50);
  state.counters["p99_us"] = micros(0.99);
}

void BM_HandleOnLiveRuntime(benchmark::State& state) {
  auto& w = world();
  // The runtime is started, and has settled against the adapter, before anything is timed.
  std::uint64_t revision = 0;
  std::uint64_t n = 0;
  auto command = [&] {
    const char* mode = n % 2 == 0 ? "full_access" : "ask";
    return rpc::Command{"perm-" + std::to_string(++n), "session.permissions.set",
                        R"({"mode":")" + std::string(mode) + R"(","expectedRevision":)" +
                            std::to_string(revision) + "}",
                        "live"};
  };
  using orbivel_agent::harness::runtime::RuntimeCommand;
  (void)w.coordinator->runtime_command(RuntimeCommand::turn_cancel, "device-1",
                                       rpc::Command{"warm", "turn.cancel", "{}", "live"});
  auto runtime = w.coordinator->runtime_for("live");
  while (runtime && !runtime->bootstrap_settled()) std::this_thread::yield();
  std::vector<Clock::duration> samples;
  for (auto _ : state) {
    auto next = command();
    const auto started = Clock::now();
    auto ack = w.coordinator->runtime_command(RuntimeCommand::permissions_set, "device-1", next);
    samples.push_back(Clock::now() - started);
    if (ack.status != rpc::ReplyStatus::Accepted) {
      state.SkipWithError((ack.error ? ack.error->message : std::string("refused")).c_str());
      break;
    }
    ++revision;
  }
  percentiles(state, samples);
}
BENCHMARK(BM_HandleOnLiveRuntime)->Unit(benchmark::kMicrosecond);

void BM_CommitBaseline(benchmark::State& state) {
  auto& w = world();
  std::uint64_t n = 0;
  std::vector<Clock::duration> samples;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto applied = w.db->apply_event_command("live", "device-1", "base-" + std::to_string(++n),
                                             "app.event", R"({"mode":"ask"})");
    samples.push_back(Clock::now() - started);
    if (!applied) {
      state.SkipWithError("store failed");
      break;
    }
  }
  percentiles(state, samples);
}
BENCHMARK(BM_CommitBaseline)->Unit(benchmark::kMicrosecond);

// A relay over a broadcast the benchmark plays the runtime on, from `cursor`: it starts with a
// drain, as a notice starts one. Gone, it has ended its drains.
struct Relay {
  Relay(World& w, std::uint64_t cursor) : sender(std::in_place, 64) {
    done = asio::co_spawn(
        asio::make_strand(w.io),
        coordinator::relay_session_events(std::make_shared<store::SqliteStore>(*w.db),
                                          w.coordinator->hub(), "relayed", sender->subscribe(),
                                          std::make_shared<coordinator::SessionDelivery>(cursor),
                                          w.blocking.get_executor(), {}),
        asio::use_future);
  }
  ~Relay() {
    sender.reset();
    done.wait();
  }
  std::optional<support::async::BroadcastSender<rpc::Envelope>> sender;
  std::future<void> done;
};

// The relay's read window (relay.cpp).
constexpr std::uint64_t kRelayWindow = 200;

// Reads the log after `after` bare, in the relay's windows; the number of events read.
std::size_t read_windowed(World& w, std::uint64_t after) {
  std::size_t read = 0;
  for (;;) {
    auto window = w.db->events_window("relayed", after, kRelayWindow);
    if (!window || window->empty()) break;
    read += window->size();
    after = window->back().seq;
    benchmark::DoNotOptimize(window);
  }
  return read;
}

void store_batch(World& w, std::int64_t size) {
  for (std::int64_t i = 0; i < size; ++i) {
    if (!w.db->append("relayed", "app.note", R"({"n":1})", std::nullopt)) std::abort();
  }
}

void BM_RelayThroughput(benchmark::State& state) {
  auto& w = world();
  const bool woken = state.range(0) != 0;
  const auto batch = static_cast<std::size_t>(state.range(1));
  (void)w.coordinator->hub()->take_outbound("device-1");
  Clock::duration relayed{};
  Clock::duration read_bare{};
  bool read_first = false;
  auto paired_read = [&](std::uint64_t after) {
    const auto started = Clock::now();
    if (read_windowed(w, after) != batch) state.SkipWithError("short read");
    read_bare += Clock::now() - started;
  };
  for (auto _ : state) {
    state.PauseTiming();
    auto latest = w.db->latest_cursor("relayed");
    if (!latest) std::abort();
    store_batch(w, state.range(1));
    read_first = !read_first;
    if (read_first) paired_read(*latest);
    state.ResumeTiming();
    {
      const auto started = Clock::now();
      // A relay of its own for each batch, ended (untimed) once the device has it all: a relay
      // that outlived its batch would go on reading the next one while it is being stored.
      Relay relay(w, *latest);
      std::size_t delivered = 0;
      while (delivered < batch) {
        delivered += w.coordinator->hub()->take_outbound("device-1").envelopes.size();
        if (delivered >= batch) break;
        if (woken) {
          w.waker->wait();
        } else {
          std::this_thread::yield();
        }
      }
      relayed += Clock::now() - started;
      state.PauseTiming();
    }
    if (!read_first) paired_read(*latest);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(1));
  // The relay's pace over that of a bare read of the same batches, in the relay's windows, each
  // taken right before or right after the relay's (in turn, so that neither always finds the
  // pages the other just read): a disk or cache whose pace drifts between rounds then weighs on
  // both alike.
  if (relayed.count() > 0) {
    state.counters["x_read"] = std::chrono::duration<double>(read_bare).count() /
                               std::chrono::duration<double>(relayed).count();
  }
}
BENCHMARK(BM_RelayThroughput)
    ->ArgNames({"woken", "batch"})
    ->ArgsProduct({{0, 1}, {1000}})
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Each batch of 10,000 costs ten thousand commits: the sustained rate is taken for the waker
// and against the windowed read only.
BENCHMARK(BM_RelayThroughput)
    ->Args({1, 10000})
    ->ArgNames({"woken", "batch"})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The batch read whole (/windowed:0), or in the windows the relay reads it in (/windowed:1).
void BM_ReadBaseline(benchmark::State& state) {
  auto& w = world();
  const bool windowed = state.range(0) != 0;
  const auto batch = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    auto latest = w.db->latest_cursor("relayed");
    if (!latest) std::abort();
    store_batch(w, state.range(1));
    state.ResumeTiming();
    std::size_t read = 0;
    if (windowed) {
      read = read_windowed(w, *latest);
    } else {
      auto events = w.db->events_after("relayed", *latest);
      if (events) read = events->size();
      benchmark::DoNotOptimize(events);
    }
    if (read != batch) state.SkipWithError("short read");
  }
  state.SetItemsProcessed(state.iterations() * state.range(1));
}
BENCHMARK(BM_ReadBaseline)
    ->ArgNames({"windowed", "batch"})
    ->ArgsProduct({{0, 1}, {1000}})
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBaseline)
    ->Args({1, 10000})
    ->ArgNames({"windowed", "batch"})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
