// Sessions on real runtimes: the coordinator over the real hub and store, with fake adapter
// processes scripted per test, and the device's view of what the hub queued for it.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "coordinator_fixture.hpp"
#include "store/session_rows.hpp"
#include "support/json/write.hpp"

namespace orbivel_agent::coordinator::testing {

using namespace std::chrono_literals;
namespace hub = agent_protocol_core::multi::hub;

inline json::Value obj(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.insert_or_assign(k, v);
  return json::Value(std::move(o));
}

// Wakes the test whenever the hub queues something.
class SignalWaker : public hub::Waker {
 public:
  void wake(std::string_view, std::string_view) override {
    std::lock_guard lock(mutex);
    ++wakes;
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  int wakes = 0;
};

// The adapter notification of one transcript item of the running turn.
inline json::Value item_action(const char* provider_session, const char* id, const char* kind,
                               const char* status) {
  return obj(
      {{"do", "send"},
       {"value", obj({{"jsonrpc", "2.0"},
                      {"method", "item"},
                      {"params",
                       obj({{"providerSessionId", provider_session},
                            {"turnId", "$params.turnId"},
                            {"item", obj({{"id", id}, {"kind", kind}, {"status", status}})}})}})}});
}

// An adapter whose sessions are `provider_session`, listing `models`, whose turns send one
// completed message; every line it reads goes to <dir>/<name>.log.
inline json::Object adapter_methods(const char* provider_session, json::Array models = {}) {
  json::Object methods;
  methods["create_session"] =
      obj({{"result", obj({{"providerSessionId", provider_session},
                           {"state", obj({{"schemaVersion", 1}, {"bytes", "s"}})},
                           {"models", json::Value(models)}})}});
  methods["list_models"] = obj({{"result", obj({{"models", json::Value(std::move(models))}})}});
  methods["start_turn"] =
      obj({{"result", obj({{"stopReason", "end_turn"}})},
           {"before", json::Array{item_action(provider_session, "m1", "message", "completed")}}});
  return methods;
}

inline harness::HarnessConfig scripted_adapter(const std::filesystem::path& dir,
                                               const std::string& name, json::Object methods) {
  const auto script = dir / (name + ".json");
  std::ofstream(script) << json::to_text(obj(
      {{"methods", json::Value(std::move(methods))}, {"log", (dir / (name + ".log")).string()}}));
  harness::HarnessConfig config;
  config.program = ORBIVEL_FAKE_ADAPTER;
  config.args = {script.string()};
  config.working_directory = dir.string();
  config.harness = name;
  config.default_workspace = dir.string();
  config.ready = true;
  return config;
}

class LiveSessionTest : public CoordinatorTest {
 protected:
  // Builds the coordinator over these adapters.
  void start(std::map<std::string, harness::HarnessConfig> adapters) {
    build(std::move(adapters));
    coordinator->hub()->set_waker(waker);
    auto ws = coordinator->open_workspace(dir.path().string());
    ASSERT_TRUE(ws) << ws.error().message;
    workspace_id = ws->id;
  }

  void add_session(const std::string& id, const std::string& adapter = "fake") {
    ASSERT_TRUE(store::save_session_meta(*store_, id, workspace_id, adapter, "T"));
    coordinator->hub()->register_session(id, hub::SummaryMeta(workspace_id, adapter, "T"));
  }

  void subscribe(const std::string& key, const std::string& session) {
    rpc::Subscribe subscribe{"sub-" + session, rpc::SessionSubscription{session, std::nullopt}};
    coordinator->hub()->handle(key, env(std::move(subscribe)));
  }
  void subscribe_list(const std::string& key) {
    rpc::Subscribe subscribe{"list", rpc::SessionsListSubscription{}};
    coordinator->hub()->handle(key, env(std::move(subscribe)));
  }

  rpc::CommandAck send(const std::string& key, const std::string& session, std::string method,
                       std::string payload, std::string id = "c1") {
    auto replies =
        request(rpc::Command{std::move(id), std::move(method), std::move(payload), session}, key);
    EXPECT_EQ(replies.size(), 1u);
    if (replies.empty()) return {};
    return std::get<rpc::CommandAck>(*replies.front().body);
  }

  // What the hub queued for the device until `done` says enough, or 20 s passed.
  std::vector<Envelope> outbound_until(const std::string& key,
                                       const std::function<bool(const Envelope&)>& done) {
    std::vector<Envelope> seen;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      // Counted before the take: a wake that comes after it is one this loop has not seen.
      int wakes = 0;
      {
        std::lock_guard lock(waker->mutex);
        wakes = waker->wakes;
      }
      auto drained = coordinator->hub()->take_outbound(key);
      for (auto& envelope : drained.envelopes) {
        seen.push_back(envelope);
        if (done(envelope)) return seen;
      }
      std::unique_lock lock(waker->mutex);
      if (!waker->cv.wait_until(lock, deadline, [&] { return waker->wakes != wakes; })) {
        ADD_FAILURE() << "the device never got what it waited for";
        return seen;
      }
    }
  }

  static bool settled_turn(const Envelope& envelope) {
    const auto* event = envelope.body ? std::get_if<rpc::Event>(&*envelope.body) : nullptr;
    // The fake adapter offers no permission policy, so its turns settle as failed.
    return event != nullptr && event->payload.find("\"kind\":\"turn\"") != std::string::npos &&
           event->payload.find("\"status\":\"running\"") == std::string::npos;
  }

  // The session's stored events delivered to the device, until one is a settled turn.
  std::vector<rpc::Event> events_until_turn_settled(const std::string& key) {
    std::vector<rpc::Event> events;
    for (auto& envelope : outbound_until(key, settled_turn)) {
      if (!envelope.body) continue;
      if (auto* event = std::get_if<rpc::Event>(&*envelope.body)) events.push_back(*event);
    }
    return events;
  }

  // The lines the adapter `name` has read so far.
  std::string adapter_log(const std::string& name) {
    std::ifstream in(dir.path() / (name + ".log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Waits until `condition` holds, for at most 20 s.
  static bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::shared_ptr<SignalWaker> waker = std::make_shared<SignalWaker>();
  std::string workspace_id;
};

inline const std::string kTurn = R"({"input":[{"type":"text","text":"hi"}]})";

}  // namespace orbivel_agent::coordinator::testing
