// Whether one device's slow store stalls the others. The store's commits are held for 200 ms
// (a commit hook on the real SQLite connection, as a slow disk would hold them) while device 1's
// "turn.start" waits on one; meanwhile device 2 measures its Ping round trip and a query about
// another session ("session.info"). Reported: p50_ms and p99_ms of each.
//
// The baseline, in the same run and on the same sockets: the same round trips with every commit
// at its natural speed.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "adapter_script.hpp"
#include "agent_protocol_core/multi/hub/testing/fakes.hpp"
#include "agent_protocol_core/protocol/capabilities.hpp"
#include "coordinator/agent_coordinator.hpp"
#include "coordinator/workspace.hpp"
#include "device.hpp"
#include "device_kit/device_socket.hpp"
#include "device_kit/envelopes.hpp"
#include "lan/hub_waker.hpp"
#include "lan/testing/websocket_server.hpp"
#include "main/routes.hpp"
#include "store/schema.hpp"
#include "support/json/write.hpp"

namespace {

using namespace orbivel_agent;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace json = support::json;
namespace rpc = agent_protocol_contracts::rpc;
namespace hub = agent_protocol_core::multi::hub;
using Clock = std::chrono::steady_clock;

constexpr auto kCommitDelay = 200ms;

// Holds every commit of the connection for kCommitDelay while enabled, and counts the commits
// that entered the hold, so the benchmark knows the slow commit is under way.
class CommitDelay {
 public:
  // SQLite keeps the bare `this` and hands it to hook(), so the object must outlive the
  // connection's last commit. In World, delay_ is declared before coordinator_ and so is destroyed
  // after it.
  void install(sqlite3* connection) { ::sqlite3_commit_hook(connection, &CommitDelay::hook, this); }
  void enable(bool on) {
    std::lock_guard lock(mutex_);
    enabled_ = on;
  }
  std::uint64_t entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  // Compares counts instead of relying on the signal alone, so a commit that entered before this
  // call is not missed: with `seen` at 7, an entered_ of 8 returns at once. False means none came
  // within 20 s.
  bool wait_entered_after(std::uint64_t seen) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return entered_ > seen; });
  }

 private:
  // Runs on the thread that commits, so the sleep holds up that commit. Returning 0 lets it go on;
  // any other value would make SQLite roll it back.
  static int hook(void* self) {
    auto* delay = static_cast<CommitDelay*>(self);
    {
      // The lock ends before the sleep. Held through it, enable(), entered() and the waiting
      // benchmark would be stuck for the 200 ms too, and the measurements would start only after
      // the hold.
      std::lock_guard lock(delay->mutex_);
      if (!delay->enabled_) return 0;
      ++delay->entered_;
    }
    delay->changed_.notify_all();
    std::this_thread::sleep_for(kCommitDelay);
    return 0;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool enabled_ = false;
  std::uint64_t entered_ = 0;
};

class World {
 public:
  World() : work_(asio::make_work_guard(io_)) {
    // An array and not a pointer to the literal, as mkdtemp writes the final name over the X's.
    char pattern[] = "/tmp/orbivel-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    const auto workspace = dir_ / "workspace";
    std::filesystem::create_directories(workspace);
    // The temporary stream closes at the end of the statement, so the script is written out before
    // the adapter is given its path.
    std::ofstream(dir_ / "script.json")
        << orbivel_e2e::adapter_script(orbivel_e2e::streamed_message(1));
    auto opened =
        store::schema::open_with_attachment_root((dir_ / "agent.sqlite").string(), dir_ / "att");
    if (!opened) throw std::runtime_error("store");
    // Installed on the store's connection before the coordinator gets the store. Holding is off
    // until turn(true), so the setup commits run at their natural speed.
    delay_.install(opened->lock().connection().handle());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });

    harness::HarnessConfig config;
    config.program = ORBIVEL_FAKE_ADAPTER;
    config.args = {(dir_ / "script.json").string()};
    config.working_directory = dir_.string();
    config.harness = "fake";
    config.default_workspace = workspace.string();
    config.ready = true;
    authorizer_->grant("token-1", "grant-1", "device-1");
    authorizer_->grant("token-2", "grant-2", "device-2");
    coordinator_ = coordinator::AgentCoordinator::with_authorizer(
        *opened, authorizer_, {{"fake", config}},
        agent_protocol_core::protocol::capabilities::default_agent(), nullptr,
        pools_.executors(io_.get_executor()));
    auto hub = coordinator_->hub();
    // The callback keeps its own shared_ptr to the coordinator, so it stays valid for as long as
    // the server may call it. The waker below must take shared.routes before `shared` is moved.
    lan::ConnectionShared shared{
        hub,
        std::make_shared<const router::Router>(
            agent_routes(coordinator_, pools_.executors(io_.get_executor()).blocking)),
        [coordinator = coordinator_](std::string_view device, std::uint64_t connection) {
          coordinator->authentication_disconnected(device, connection);
        },
        std::make_shared<lan::MultiConnectionRoutes>(),
        std::make_shared<support::Mutex>(),
        {},
        {}};
    hub->set_waker(std::make_shared<lan::HubWaker>(shared.routes, hub));
    server_.emplace(
        std::move(shared), [](std::uint64_t, std::string_view, std::string_view) { return true; },
        revision_.subscribe(), 2);

    auto connected = orbivel_e2e::Device::connect({.port = server_->port(),
                                                   .fingerprint = server_->fingerprint(),
                                                   .token = "token-1",
                                                   .device_id = "device-1"});
    if (auto* error = std::get_if<std::string>(&connected)) throw std::runtime_error(*error);
    slow_.emplace(std::move(std::get<orbivel_e2e::Device>(connected)));
    auto opened_workspace =
        slow_->agent_command("open", "workspace.open",
                             json::to_text(orbivel_e2e::object({{"path", workspace.string()}})));
    // Worked out from the canonical path with the coordinator's own function, not read from the
    // reply to "workspace.open"; that reply is checked only further down.
    const std::string workspace_id =
        coordinator::workspace_id(std::filesystem::canonical(workspace).string());
    // Two sessions, so that device 2's query asks about one that is not running a turn.
    for (const char* session : {"slow", "other"}) {
      auto created = slow_->agent_command(
          std::string("create-") + session, "session.create",
          json::to_text(orbivel_e2e::object(
              {{"session_id", session}, {"workspace_id", workspace_id}, {"harness", "fake"}})));
      if (!created || created->status != rpc::ReplyStatus::Accepted) {
        throw std::runtime_error("no session");
      }
    }
    // turn() learns from this subscription's events that a turn has settled, so it must be in
    // place before the first turn.
    if (!opened_workspace || !slow_->subscribe("slow", std::nullopt)) {
      throw std::runtime_error("no subscription");
    }
    // A first turn starts the session's runtime before anything is measured.
    turn(false);

    auto socket = device_kit::DeviceSocket::connect(
        {.port = server_->port(), .fingerprint = server_->fingerprint()});
    if (auto* error = std::get_if<std::string>(&socket)) throw std::runtime_error(*error);
    other_.emplace(std::move(std::get<device_kit::DeviceSocket>(socket)));
    if (!other_->send(device_kit::hello("device-2", "token-2")) || !other_->receive_envelope()) {
      throw std::runtime_error("no welcome");
    }
  }

  // Holding goes off first, so commits made during the shutdown are not delayed. The clients close
  // before the server, and the server before the coordinator it calls. The io threads run until
  // the coordinator has shut down, and the directory is removed once they are joined.
  ~World() {
    delay_.enable(false);
    slow_.reset();
    other_.reset();
    server_.reset();
    coordinator_->begin_shutdown();
    coordinator_->shutdown();
    coordinator_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // One turn of device 1 on "slow". When `held`, its commits are held and `meanwhile` runs once
  // the first held commit is under way.
  template <typename Meanwhile>
  void turn(bool held, Meanwhile meanwhile) {
    // Read before the hold is enabled and the command sent; read later, it might already include
    // this turn's commit, and the wait would look for one more.
    const std::uint64_t seen = delay_.entered();
    delay_.enable(held);
    if (!slow_->send_command("slow", "turn-" + std::to_string(++turns_), "turn.start",
                             R"({"input":[{"type":"text","text":"hi"}]})")) {
      throw std::runtime_error("send");
    }
    if (held) {
      if (!delay_.wait_entered_after(seen)) throw std::runtime_error("no held commit");
      meanwhile();
      // Off again before waiting for the turn to settle, so that the rest of its commits are not
      // each held for 200 ms.
      delay_.enable(false);
    }
    // The turn must settle before this returns, so that turns do not overlap and none runs on into
    // the idle baseline.
    if (slow_->events_until(orbivel_e2e::settles_turn).empty()) {
      throw std::runtime_error("turn did not settle");
    }
  }
  void turn(bool held) {
    turn(held, [] {});
  }

  // Device 2's round trips, in milliseconds.
  double ping() {
    const auto begun = Clock::now();
    if (!other_->send(device_kit::ping(++nonce_))) throw std::runtime_error("send");
    // Envelopes of other kinds are passed over, within the measured time. The Pong's nonce is not
    // compared: the next request goes out only after this one is answered, so at most one is open.
    for (;;) {
      auto answer = other_->receive_envelope();
      if (!answer) throw std::runtime_error("no pong");
      if (answer->body && std::holds_alternative<rpc::Pong>(*answer->body)) break;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
  }
  double query() {
    const auto begun = Clock::now();
    // The id shares its counter with the pings, so after a ping with nonce 1 comes the query q2.
    if (!other_->send(device_kit::query("q" + std::to_string(++nonce_), "session.info", "other"))) {
      throw std::runtime_error("send");
    }
    for (;;) {
      auto answer = other_->receive_envelope();
      if (!answer) throw std::runtime_error("no reply");
      if (answer->body && std::holds_alternative<rpc::QueryReply>(*answer->body)) break;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
  }

 private:
  std::filesystem::path dir_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  coordinator::CoordinatorPools pools_;
  CommitDelay delay_;
  std::shared_ptr<hub::testing::FakeAuthorizer> authorizer_ =
      std::make_shared<hub::testing::FakeAuthorizer>();
  std::shared_ptr<coordinator::AgentCoordinator> coordinator_;
  support::async::WatchSender<std::uint64_t> revision_{0};
  std::optional<lan::testing::WebsocketServer> server_;
  std::optional<orbivel_e2e::Device> slow_;
  std::optional<device_kit::DeviceSocket> other_;
  std::uint64_t turns_ = 0;
  std::uint64_t nonce_ = 0;
};

// Built on the first call, before that benchmark's loop starts, and shared by both benchmarks,
// which therefore use the same agent and sockets. It is destroyed at program exit.
World& world() {
  static World shared;
  return shared;
}

void report(benchmark::State& state, const std::string& name, std::vector<double> samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    // Truncates q * size to an index. With 200 samples p50 is index 100 and p99 is index 198, the
    // second largest. The min would keep a q of 1 inside the vector.
    return samples[std::min(samples.size() - 1,
                            static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
  };
  state.counters[name + "_p50_ms"] = at(0.50);
  state.counters[name + "_p99_ms"] = at(0.99);
}

// Ten pings and ten queries share the 200 ms of the first held commit, so they all fall within it
// only if a round trip takes under 10 ms on average.
constexpr int kSamplesPerTurn = 10;

// Round trips while device 1's turn waits on a held commit.
void BM_OtherDeviceDuringHeldCommit(benchmark::State& state) {
  World& w = world();
  std::vector<double> pings;
  std::vector<double> queries;
  for (auto _ : state) {
    // The iteration's own time covers the whole turn, hold included; the round trips are reported
    // through the counters.
    w.turn(true, [&] {
      for (int i = 0; i < kSamplesPerTurn; ++i) {
        pings.push_back(w.ping());
        queries.push_back(w.query());
      }
    });
  }
  report(state, "ping", std::move(pings));
  report(state, "query", std::move(queries));
}
BENCHMARK(BM_OtherDeviceDuringHeldCommit)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The baseline: the same round trips with nothing held.
void BM_OtherDeviceIdle(benchmark::State& state) {
  World& w = world();
  std::vector<double> pings;
  std::vector<double> queries;
  for (auto _ : state) {
    for (int i = 0; i < kSamplesPerTurn; ++i) {
      pings.push_back(w.ping());
      queries.push_back(w.query());
    }
  }
  report(state, "ping", std::move(pings));
  report(state, "query", std::move(queries));
}
// As many iterations as the held run, so the percentiles of both rest on 20 * 10 = 200 samples.
BENCHMARK(BM_OtherDeviceIdle)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
