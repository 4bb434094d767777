// The agent's shutdown: live sessions whose adapter never ends a turn, cancelled or not, and
// pooled adapter processes that never answer the request to stop.
#include <fmt/format.h>

#include "live_session_fixture.hpp"

namespace orbivel_agent::coordinator::testing {
namespace {

constexpr auto kLimit = std::chrono::milliseconds(1500);
constexpr int kSessions = 4;
constexpr std::string_view kStopFailed =
    R"("stopReason":"session did not stop before the 30-second timeout")";

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// An adapter with a permission policy, so that its turns begin, which never ends them.
json::Object endless_turns() {
  auto methods = adapter_methods("p1");
  methods["initialize"] =
      obj({{"result", obj({{"protocol", obj({{"min", 2}, {"max", 2}})},
                           {"grammar", 1},
                           {"adapter", obj({{"id", "fake"},
                                            {"displayName", "Fake adapter"},
                                            {"version", "1.0.0"},
                                            {"harnessKind", "fake"}})},
                           {"capabilities", json::Array{"permission.policy.v1"}}})}});
  methods["permission_modes"] =
      obj({{"result", obj({{"modes", json::Array{obj({{"mode", "ask"},
                                                      {"supported", true},
                                                      {"applicationBoundary", "workspace"}})}}})}});
  methods["apply_permission_policy"] = obj({{"result", obj({{"mode", "$params.mode"},
                                                            {"providerId", "fake"},
                                                            {"providerVersion", "1.0.0"},
                                                            {"executionScope", "workspace"},
                                                            {"approvalBehavior", "ask"}})}});
  methods["start_turn"] = obj({{"silent", true}});
  methods["cancel_turn"] = obj({{"silent", true}});
  return methods;
}

class ShutdownTest : public LiveSessionTest {
 protected:
  void SetUp() override {
    settings.shutdown_stop_limit = kLimit;
    start({{"fake", scripted_adapter(dir.path(), "fake", endless_turns())}});
  }
};

// Each stop gives up after the limit; one after the other they would take one limit each.
TEST_F(ShutdownTest, LiveRuntimesStopTogetherWithinAboutOneLimit) {
  admit("device-1");
  for (int i = 0; i < kSessions; ++i) {
    const std::string session = fmt::format("s{}", i);
    add_session(session);
    ASSERT_EQ(send("device-1", session, "turn.start", kTurn).status, rpc::ReplyStatus::Accepted);
  }
  ASSERT_TRUE(eventually([&] {
    return count_of(adapter_log("fake"), R"("method":"start_turn")") == kSessions;
  })) << adapter_log("fake");

  const auto begun = std::chrono::steady_clock::now();
  coordinator->shutdown();
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(took, kLimit);
  EXPECT_LT(took, 3 * kLimit);

  // Every turn was settled with the stop's failure before its runtime was retired.
  for (int i = 0; i < kSessions; ++i) {
    const std::string session = fmt::format("s{}", i);
    auto events = store_->events_after(session, 0);
    ASSERT_TRUE(events);
    std::string last_turn;
    for (const auto& event : *events) {
      if (event.payload.find(R"("kind":"turn")") != std::string::npos) last_turn = event.payload;
    }
    EXPECT_NE(last_turn.find(kStopFailed), std::string::npos) << session << ": " << last_turn;
  }
}

// The hub holds its delegate weakly: the coordinator, which holds the hub, goes with its last
// owner once shut down, and the hub left behind is no longer served by it.
TEST_F(ShutdownTest, TheCoordinatorGoesWithItsLastOwnerThoughItsHubStays) {
  auto hub = coordinator->hub();
  std::weak_ptr<AgentCoordinator> held = coordinator;
  coordinator->shutdown();
  coordinator.reset();
  EXPECT_TRUE(held.expired());
  EXPECT_FALSE(hub->has_session("s0"));
}

// Adapters that never answer "shutdown": each of their processes is ended only when its own
// limit has passed.
class SilentAdapterShutdownTest : public LiveSessionTest {
 protected:
  static constexpr auto kBridgeLimit = std::chrono::milliseconds(1000);
  static constexpr int kAdapters = 4;

  void SetUp() override {
    settings.harness.shutdown_limit = kBridgeLimit;
    std::map<std::string, harness::HarnessConfig> adapters;
    for (int i = 0; i < kAdapters; ++i) {
      const std::string name = fmt::format("fake{}", i);
      auto methods = endless_turns();
      methods["start_turn"] = obj({{"result", obj({{"stopReason", "end_turn"}})}});
      methods["shutdown"] = obj({{"silent", true}, {"stay", true}});
      adapters.emplace(name, scripted_adapter(dir.path(), name, std::move(methods)));
    }
    start(std::move(adapters));
  }
};

TEST_F(SilentAdapterShutdownTest, PooledProcessesEndTogetherWithinAboutOneLimit) {
  admit("device-1");
  for (int i = 0; i < kAdapters; ++i) {
    const std::string session = fmt::format("s{}", i);
    add_session(session, fmt::format("fake{}", i));
    ASSERT_EQ(send("device-1", session, "turn.start", kTurn).status, rpc::ReplyStatus::Accepted);
  }
  // Every turn has ended, so each runtime stops at once and leaves its process in the pool.
  for (int i = 0; i < kAdapters; ++i) {
    ASSERT_TRUE(eventually([&] {
      auto events = store_->events_after(fmt::format("s{}", i), 0);
      if (!events) return false;
      for (const auto& event : *events) {
        if (event.payload.find(R"("kind":"turn")") != std::string::npos &&
            event.payload.find(R"("stopReason":"end_turn")") != std::string::npos)
          return true;
      }
      return false;
    })) << adapter_log(fmt::format("fake{}", i));
  }

  const auto begun = std::chrono::steady_clock::now();
  coordinator->shutdown();
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(took, kBridgeLimit);
  EXPECT_LT(took, 3 * kBridgeLimit);  // one after the other: four limits
  for (int i = 0; i < kAdapters; ++i) {
    EXPECT_NE(adapter_log(fmt::format("fake{}", i)).find(R"("method":"shutdown")"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace orbivel_agent::coordinator::testing
