// Session runtimes on the scripted fake adapter, over a real SQLite file, on an I/O context run
// by two threads and a blocking pool of two, as in the agent.
#pragma once

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "adapter_protocol/item.hpp"
#include "agent_protocol_contracts/rpc/method_bindings.hpp"
#include "fake_script.hpp"
#include "harness/runtime/harness_runtime.hpp"
#include "harness/shared_bridge.hpp"
#include "store/schema.hpp"
#include "store/session_rows.hpp"
#include "support/async/timeout.hpp"
#include "support/json/parse.hpp"
#include "testing/temp_dir.hpp"

namespace orbivel_agent::harness::runtime::testing {

namespace asio = boost::asio;
namespace json = support::json;
namespace rpc = agent_protocol_contracts::rpc;
using namespace std::chrono_literals;

// The runtime's command and query for a method of the table, bound as the agent's router binds
// them, so that tests can name methods as devices do.
inline RuntimeCommand runtime_command(std::string_view method) {
  namespace methods = agent_protocol_contracts::rpc::methods;
  static const auto bindings = [] {
    methods::MethodBindings<RuntimeCommand> b;
    b.bind(methods::Kind::session_command, "turn.start", RuntimeCommand::turn_start);
    b.bind(methods::Kind::session_command, "turn.cancel", RuntimeCommand::turn_cancel);
    b.bind(methods::Kind::session_command, "approval.answer", RuntimeCommand::approval_answer);
    b.bind(methods::Kind::session_command, "question.answer", RuntimeCommand::question_answer);
    b.bind(methods::Kind::session_command, "session.permissions.set",
           RuntimeCommand::permissions_set);
    return b;
  }();
  const auto* found = bindings.find(methods::Kind::session_command, method);
  if (found == nullptr) throw std::invalid_argument("no runtime command: " + std::string(method));
  return *found;
}

inline RuntimeQuery runtime_query(std::string_view method) {
  namespace methods = agent_protocol_contracts::rpc::methods;
  static const auto bindings = [] {
    methods::MethodBindings<RuntimeQuery> b;
    b.bind(methods::Kind::query, "harness.info", RuntimeQuery::info);
    b.bind(methods::Kind::query, "harness.models", RuntimeQuery::models);
    b.bind(methods::Kind::query, "session.permissions.get", RuntimeQuery::permissions);
    return b;
  }();
  const auto* found = bindings.find(methods::Kind::query, method);
  if (found == nullptr) throw std::invalid_argument("no runtime query: " + std::string(method));
  return *found;
}

class RuntimeTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kSession = "session-1";
  static constexpr std::string_view kDevice = "device-1";

  RuntimeTest() : work_(asio::make_work_guard(io)) {
    settings.write_limit = 2s;
    settings.shutdown_limit = 500ms;
    auto opened = store::schema::open_with_attachment_root((dir / "agent.sqlite").string(),
                                                           dir / "attachments");
    if (!opened) std::abort();
    db.emplace(std::move(*opened));
    if (!store::save_session_meta(*db, kSession, "W", "fake", "Title")) std::abort();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
  }

  ~RuntimeTest() override {
    for (auto& runtime : runtimes_) runtime->retire();
    runtimes_.clear();
    for (auto& bridge : bridges_) {
      auto done = asio::co_spawn(io, bridge->client()->shutdown(), asio::use_future);
      done.wait_for(5s);
    }
    bridges_.clear();
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
    blocking.join();
  }

  std::shared_ptr<SharedBridge> spawn(json::Value script) {
    script["log"] = log_path();
    const auto path = dir / ("script" + std::to_string(scripts_++) + ".json");
    std::ofstream(path) << json::to_text(script);
    AdapterConfig config;
    config.program = ORBIVEL_FAKE_ADAPTER;
    config.args = {path.string()};
    config.working_directory = dir.path().string();
    auto bridge = SharedBridge::spawn_managed(io.get_executor(), config, {}, nullptr, settings);
    if (!bridge) throw std::runtime_error(bridge.error().message);
    bridges_.push_back(*bridge);
    return *bridge;
  }

  HarnessConfig harness_config() const {
    HarnessConfig config;
    config.harness = "fake";
    config.default_workspace = dir.path().string();
    config.ready = true;
    return config;
  }

  std::shared_ptr<HarnessRuntime> start(std::shared_ptr<SharedBridge> bridge,
                                        std::string session = std::string(kSession)) {
    RuntimeStart start{.session_id = std::move(session),
                       .store = *db,
                       .config = harness_config(),
                       .bridge = std::move(bridge),
                       .diagnostics = std::nullopt,
                       .prepared = std::nullopt,
                       .executor = io.get_executor(),
                       .blocking = blocking.get_executor(),
                       .settings = settings};
    auto runtime = HarnessRuntime::start(std::move(start));
    if (!runtime) throw std::runtime_error(display(runtime.error()));
    runtimes_.push_back(*runtime);
    return *runtime;
  }

  rpc::CommandAck command(HarnessRuntime& runtime, std::string method, std::string payload,
                          std::string command_id = "c1",
                          std::string device = std::string(kDevice)) {
    const RuntimeCommand which = runtime_command(method);
    return runtime.handle_command(which, device,
                                  rpc::Command{std::move(command_id), std::move(method),
                                               std::move(payload), std::string(kSession)});
  }

  // Runs `task` on the I/O context and waits for it (a hang fails the test after 20 s).
  template <typename T>
  T await(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    if (future.wait_for(20s) != std::future_status::ready) {
      throw std::runtime_error("awaited task did not finish");
    }
    return future.get();
  }

  // Envelopes from `receiver` until one satisfies `done` (included).
  template <typename Done>
  std::vector<rpc::Envelope> until(support::async::BroadcastReceiver<rpc::Envelope>& receiver,
                                   Done done) {
    return await([&]() -> asio::awaitable<std::vector<rpc::Envelope>> {
      std::vector<rpc::Envelope> seen;
      for (;;) {
        auto next = co_await receiver.receive();
        if (!next) {
          if (next.error().kind == support::async::BroadcastError::Kind::lagged) continue;
          co_return seen;
        }
        seen.push_back(std::move(*next));
        if (done(seen.back())) co_return seen;
      }
    }());
  }

  // Waits for the fake's marker notification `name` on `receiver`.
  void wait_marker(support::async::BroadcastReceiver<Notification>& receiver, std::string name) {
    await([&]() -> asio::awaitable<void> {
      for (;;) {
        auto next = co_await receiver.receive();
        if (!next) {
          if (next.error().kind == support::async::BroadcastError::Kind::lagged) continue;
          throw std::runtime_error("bridge closed before marker " + name);
        }
        const json::Value* method = (*next)->find("method");
        if (method && method->is_string() && *method->if_string() == "fake/" + name) co_return;
      }
    }());
  }

  // Every line the fake read, without its time stamp.
  std::vector<std::string> received() const {
    std::ifstream in(log_path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line.substr(line.find('\t') + 1));
    return lines;
  }
  std::vector<std::string> received_methods() const {
    std::vector<std::string> methods;
    for (const auto& line : received()) {
      auto v = json::parse(line);
      const json::Value* m = v ? v->find("method") : nullptr;
      methods.push_back(m && m->is_string() ? *m->if_string() : std::string("(reply)"));
    }
    return methods;
  }

  std::vector<rpc::Event> events(std::string session = std::string(kSession)) {
    auto all = db->events_after(session, 0);
    return all ? *all : std::vector<rpc::Event>{};
  }
  std::vector<adapter_protocol::item::Item> items(std::string session = std::string(kSession)) {
    std::vector<adapter_protocol::item::Item> out;
    for (const auto& e : events(session)) {
      if (e.kind != "harness.item") continue;
      auto it = adapter_protocol::item::read_item_text(e.payload);
      if (it) out.push_back(*it);
    }
    return out;
  }

  json::Value query(HarnessRuntime& runtime, std::string method) {
    const RuntimeQuery which = runtime_query(method);
    auto reply = runtime.handle_query(which, rpc::Query{"q1", std::move(method), {}});
    auto parsed = json::parse(reply.payload);
    return parsed ? *parsed : json::Value();
  }

  std::string log_path() const { return (dir / "received.log").string(); }

  orbivel_agent::testing::TempDir dir;
  HarnessSettings settings;
  asio::io_context io;
  asio::thread_pool blocking{2};
  std::optional<store::SqliteStore> db;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<SharedBridge>> bridges_;
  std::vector<std::shared_ptr<HarnessRuntime>> runtimes_;
  int scripts_ = 0;
};

// Whether the envelope is the stored event of a "turn" item in a terminal state.
inline bool settled_turn(const rpc::Envelope& e) {
  if (!e.body || !std::holds_alternative<rpc::Event>(*e.body)) return false;
  auto it = adapter_protocol::item::read_item_text(std::get<rpc::Event>(*e.body).payload);
  return it && it->kind == "turn" && adapter_protocol::item::is_terminal(it->status);
}

}  // namespace orbivel_agent::harness::runtime::testing
