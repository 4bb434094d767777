// A coordinator with installed fake adapters (real child processes) and one admitted device
// whose agent notifications the test can wait for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent_protocol_contracts/discovery.hpp"
#include "coordinator_fixture.hpp"
#include "support/json/write.hpp"

namespace orbivel_agent::coordinator::testing {

using agent_protocol_contracts::discovery::AdapterModels;
using agent_protocol_contracts::discovery::ModelDiscovery;

// Counts the hub's wake-ups, so a test can wait for queued envelopes instead of polling.
class CountingWaker : public agent_protocol_core::multi::hub::Waker {
 public:
  void wake(std::string_view, std::string_view) override {
    std::lock_guard lock(mutex_);
    ++wakes_;
    changed_.notify_all();
  }
  std::uint64_t wakes() {
    std::lock_guard lock(mutex_);
    return wakes_;
  }
  // Waits for a wake-up after `seen`; false after `limit`.
  bool wait_past(std::uint64_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return wakes_ > seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t wakes_ = 0;
};

inline json::Value answer(json::Value result) {
  return json::Object{{"result", std::move(result)}};
}

// An "initialize" result advertising `capabilities`.
inline json::Value handshake(json::Array capabilities) {
  return answer(json::Object{
      {"protocol", json::Object{{"min", 2}, {"max", 2}}},
      {"grammar", 1},
      {"adapter",
       json::Object{
           {"id", "fake"}, {"displayName", "Fake"}, {"version", "1"}, {"harnessKind", "fake"}}},
      {"capabilities", std::move(capabilities)}});
}

inline json::Value model(std::string id) {
  return json::Object{{"id", id}, {"displayName", "Model " + id}, {"isDefault", false}};
}

// A healthy adapter that lists `models` (current model: the first), after the fake adapter's
// `before` actions.
inline json::Value listing_script(json::Array models, json::Array before = {}) {
  json::Object methods;
  methods["initialize"] = handshake(json::Array{"models.list"});
  methods["health"] = answer(json::Object{{"status", "ok"}});
  json::Object listed{{"models", models}};
  if (!models.empty()) listed["currentModelId"] = *models.front().find("id");
  json::Object listing{{"result", std::move(listed)}};
  if (!before.empty()) listing["before"] = std::move(before);
  methods["list_models"] = std::move(listing);
  return json::Object{{"methods", std::move(methods)}};
}

class AdapterTest : public CoordinatorTest {
 protected:
  static constexpr std::chrono::seconds kWaitLimit{20};

  AdapterTest() {
    settings.authentication.request_limit = std::chrono::seconds(5);
    settings.catalog_now_ms = [this] { return clock.load(); };
    managed = std::make_shared<FakeManagedAdapters>();
    rebuild();
  }
  // The coordinator's refreshes read this fixture's clock: they end before the fixture does.
  ~AdapterTest() override {
    if (coordinator) coordinator->shutdown();
    coordinator.reset();
  }

  // A new coordinator over the same store and adapters, as after a restart.
  void rebuild() {
    if (coordinator) coordinator->shutdown();
    build();
    coordinator->attach_managed_adapters(managed);
    coordinator->hub()->set_waker(waker);
    admit("device-1");
  }

  // The fake adapter with `script`, installed as `id`; its requests are logged to <id>.log.
  harness::HarnessConfig& install(const std::string& id, json::Value script) {
    script["log"] = log_path(id);
    const auto path = dir.path() / (id + ".json");
    std::ofstream(path) << json::to_text(script);
    harness::HarnessConfig config;
    config.harness = id;
    config.program = ORBIVEL_FAKE_ADAPTER;
    config.args = {path.string()};
    config.working_directory = dir.path().string();
    config.ready = true;
    managed->installed[id] = {config, {}, std::nullopt};
    return managed->installed[id].config;
  }

  std::string log_path(const std::string& id) const {
    return (dir.path() / (id + ".log")).string();
  }

  // The methods of the requests adapter `id` has read, in order.
  std::vector<std::string> requests(const std::string& id) const {
    std::ifstream in(log_path(id));
    std::vector<std::string> methods;
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("\"method\":\"");
      if (at == std::string::npos) continue;
      const auto start = at + 10;
      methods.push_back(line.substr(start, line.find('"', start) - start));
    }
    return methods;
  }
  std::size_t count(const std::string& id, const std::string& method) const {
    std::size_t n = 0;
    for (const auto& m : requests(id)) n += m == method;
    return n;
  }

  WorkspaceDescriptor open(const std::string& name) {
    const auto path = dir.path() / name;
    std::filesystem::create_directories(path);
    auto opened = coordinator->open_workspace(path.string());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
    return opened ? *opened : WorkspaceDescriptor{};
  }

  rpc::QueryReply ask(std::string method, const json::Value& payload) {
    return reply_of(offer(query(std::move(method), json::to_text(payload))));
  }

  rpc::QueryReply models_reply(const std::string& adapter, const std::string& workspace_id,
                               bool refresh = false) {
    json::Object payload{{"id", adapter}, {"workspace_id", workspace_id}};
    if (refresh) payload["refresh"] = true;
    return ask("adapter.models", payload);
  }

  AdapterModels models(const std::string& adapter, const std::string& workspace_id,
                       bool refresh = false) {
    const auto reply = models_reply(adapter, workspace_id, refresh);
    EXPECT_EQ(reply.status, rpc::ReplyStatus::Ok) << (reply.error ? reply.error->message : "");
    auto catalog = agent_protocol_contracts::discovery::read_adapter_models(reply.payload);
    EXPECT_TRUE(catalog) << reply.payload;
    return catalog ? *catalog : AdapterModels{};
  }

  // Takes the device's queued "adapter.models.changed" catalogs, oldest first.
  std::vector<AdapterModels> take_changes() {
    for (auto& e : coordinator->hub()->take_outbound("device-1").envelopes) {
      const auto* n = std::get_if<rpc::AgentNotification>(&*e.body);
      if (n == nullptr || n->kind != "adapter.models.changed") continue;
      auto catalog = agent_protocol_contracts::discovery::read_adapter_models(n->payload);
      EXPECT_TRUE(catalog) << n->payload;
      if (catalog) changes_.push_back(std::move(*catalog));
    }
    return std::exchange(changes_, {});
  }

  // Waits for the change of (adapter, workspace) that ends a refresh; changes of other pairs
  // stay queued for later calls.
  AdapterModels await_refreshed(const std::string& adapter, const std::string& workspace_id) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    for (;;) {
      const auto seen = waker->wakes();
      auto queued = take_changes();
      for (auto it = queued.begin(); it != queued.end(); ++it) {
        if (it->id == adapter && it->workspace_id == workspace_id && !it->refreshing) {
          auto found = std::move(*it);
          queued.erase(it);
          changes_ = std::move(queued);
          return found;
        }
      }
      changes_ = std::move(queued);
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no catalog change for " << adapter << " in " << workspace_id;
        return {};
      }
      waker->wait_past(seen, std::chrono::milliseconds(500));
    }
  }

  std::atomic<std::uint64_t> clock{1'800'000'000'000};
  std::shared_ptr<FakeManagedAdapters> managed;
  std::shared_ptr<CountingWaker> waker = std::make_shared<CountingWaker>();

 private:
  std::vector<AdapterModels> changes_;
};

}  // namespace orbivel_agent::coordinator::testing
