// Moving an empty session to another coding agent on its first turn, and the harness queries.
#include <future>

#include "live_session_fixture.hpp"
#include "store/harness_sessions.hpp"

namespace orbivel_agent::coordinator::testing {
namespace {

json::Value model(const char* id) {
  return obj({{"id", id}, {"displayName", id}, {"isDefault", true}});
}

class HarnessSwitchTest : public LiveSessionTest {
 protected:
  void SetUp() override {
    auto other = adapter_methods("p2", json::Array{model("m-a")});
    // Slow enough to let a test act while the switch waits for its provider session.
    other["create_session"].if_object()->insert_or_assign("delay_ms", create_delay_ms);
    start({{"fake", scripted_adapter(dir.path(), "fake", adapter_methods("p1"))},
           {"other", scripted_adapter(dir.path(), "other", std::move(other))}});
    admit("device-1");
    add_session("s1");
  }

  // A live, settled runtime on "fake", started by a harness query.
  std::shared_ptr<SessionRuntime> live_runtime() {
    auto reply = reply_of(offer(query("harness.info", R"({"session_id":"s1"})")));
    EXPECT_EQ(reply.status, rpc::ReplyStatus::Ok);
    auto runtime = coordinator->runtime_for("s1");
    EXPECT_NE(runtime, nullptr);
    if (!runtime) return nullptr;
    EXPECT_TRUE(eventually([&] { return runtime->bootstrap_settled(); }));
    EXPECT_EQ(runtime->provider_session_id(), "p1");
    return runtime;
  }

  std::string stored_harness() {
    auto meta = store::get_session_meta(*store_, "s1");
    return meta && *meta ? (*meta)->harness : std::string();
  }

  static std::string to_other(const std::string& extra = "") {
    return R"({"input":[{"type":"text","text":"hi"}],"harness":"other")" + extra + "}";
  }

  int create_delay_ms = 0;
};

// "other" takes a while to create a provider session.
class SlowSwitchTest : public HarnessSwitchTest {
 protected:
  SlowSwitchTest() { create_delay_ms = 400; }
};

TEST_F(HarnessSwitchTest, TheFirstTurnMovesTheSessionAndClosesTheOldProviderSession) {
  subscribe_list("device-1");
  subscribe("device-1", "s1");
  auto old = live_runtime();
  ASSERT_NE(old, nullptr);
  const auto old_keys = coordinator->pool().provider_keys("fake");
  ASSERT_EQ(old_keys.size(), 1u);

  auto ack = send("device-1", "s1", "turn.start", to_other(R"(,"modelId":"m-a")"));
  ASSERT_EQ(ack.status, rpc::ReplyStatus::Accepted)
      << (ack.error ? ack.error->code + ": " + ack.error->message : "");

  EXPECT_EQ(stored_harness(), "other");
  auto row = store::load_harness_session(*store_, "s1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->adapter_id, "other");
  EXPECT_EQ((*row)->provider_session_id, "p2");
  EXPECT_TRUE(old->is_retired());
  auto now = coordinator->runtime_for("s1");
  ASSERT_NE(now, nullptr);
  EXPECT_NE(now, old);
  EXPECT_EQ(now->provider_session_id(), "p2");
  EXPECT_NE(adapter_log("fake").find(R"("method":"close_session")"), std::string::npos);
  EXPECT_NE(adapter_log("fake").find(R"("providerSessionId":"p1")"), std::string::npos);
  // The old process is pooled still, but the session no longer owns it.
  EXPECT_EQ(coordinator->pool().hosted(old_keys.front()), 0u);

  // The turn runs on the new adapter and reaches the device through the new relay; the list
  // subscription hears of the new coding agent.
  bool summary_moved = false;
  outbound_until("device-1", [&](const Envelope& envelope) {
    if (const auto* changed = std::get_if<rpc::SessionSummaryChanged>(&*envelope.body)) {
      if (changed->summary && changed->summary->harness == "other") summary_moved = true;
    }
    return settled_turn(envelope);
  });
  EXPECT_TRUE(summary_moved);

  // The first turn ends switchability.
  auto again = send("device-1", "s1", "turn.start", to_other(), "c2");
  EXPECT_EQ(again.error ? again.error->message : "", "");
  auto back = send("device-1", "s1", "turn.start",
                   R"({"input":[{"type":"text","text":"hi"}],"harness":"fake"})", "c3");
  ASSERT_TRUE(back.error);
  EXPECT_EQ(back.error->code, "harness.selection_failed");
  EXPECT_EQ(back.error->message, store::kSwitchRefused);
}

TEST_F(HarnessSwitchTest, RefusalsChangeNothing) {
  struct Case {
    std::string payload;
    std::string message;
  };
  const std::vector<Case> cases = {
      {to_other(R"(,"modelId":"nope")"),
       "The selected model is unavailable for this coding agent. Choose its default model."},
      {R"({"input":[],"harness":"other"})", "Invalid first turn for harness selection."},
      {to_other(R"(,"workspace":"/elsewhere")"),
       "Harness selection must preserve the session workspace."},
      {to_other(R"(,"expectedHarness":"other")"),
       "The session coding agent changed. Reload before sending."},
      {R"({"input":[{"type":"text","text":"hi"}],"harness":"ghost"})",
       "unknown or unready harness: ghost"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto ack = send("device-1", "s1", "turn.start", c.payload, "c" + std::to_string(++n));
    EXPECT_EQ(ack.status, rpc::ReplyStatus::Rejected);
    EXPECT_EQ(ack.error ? ack.error->code : "", "harness.selection_failed");
    EXPECT_EQ(ack.error ? ack.error->message : "", c.message);
    EXPECT_EQ(stored_harness(), "fake");
  }
  // The provider session made for the refused model was closed again, and nothing else was
  // asked of the adapter after the first refusal.
  const auto log = adapter_log("other");
  EXPECT_NE(log.find(R"("method":"close_session")"), std::string::npos);
  EXPECT_NE(log.find(R"("providerSessionId":"p2")"), std::string::npos);
  EXPECT_EQ(log.find(R"("method":"create_session")"), log.rfind(R"("method":"create_session")"));
  for (const auto& key : coordinator->pool().provider_keys("other")) {
    EXPECT_EQ(coordinator->pool().hosted(key), 0u);
  }
}

// A switch whose store step fails restarts the session's runtime while it holds adapter_gate
// for reading. With a writer queued on the gate by then, taking the gate a second time would
// wait for that writer, which waits for the switch: the command would never be answered.
TEST_F(SlowSwitchTest, AFailedSwitchRestartsTheSessionWhileAWriterWaitsOnTheGate) {
  ASSERT_NE(live_runtime(), nullptr);
  auto answered = std::async(std::launch::async, [&] {
    return coordinator->runtime_command(harness::runtime::RuntimeCommand::turn_start, "device-1",
                                        rpc::Command{"c1", "turn.start", to_other(), "s1"});
  });
  // While the switch waits for its provider session, another device moves the session on
  // (so the store refuses the switch), and an adapter change queues for the gate.
  ASSERT_TRUE(eventually([&] {
    return adapter_log("other").find(R"("method":"create_session")") != std::string::npos;
  }));
  ASSERT_TRUE(store::save_session_meta(*store_, "s1", workspace_id, "third", "T"));
  std::thread writer([&] { coordinator->adapter_gate().write(); });
  ASSERT_TRUE(eventually([&] { return coordinator->adapter_gate().writers_waiting() == 1; }));

  if (answered.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the failed switch never answered";
    std::_Exit(1);  // its threads hold locks the test's teardown needs
  }
  writer.join();
  auto ack = answered.get();
  EXPECT_EQ(ack.error ? ack.error->code : "", "harness.selection_failed");
  EXPECT_EQ(ack.error ? ack.error->message : "",
            "The session coding agent changed. Reload before sending.");
  EXPECT_EQ(stored_harness(), "third");
}

TEST_F(HarnessSwitchTest, SelectionQueries) {
  auto selection = [&](const std::string& payload) {
    return reply_of(offer(query("harness.selection", payload)));
  };
  auto status = selection(R"({"session_id":"s1","ignored":[1]})");
  EXPECT_EQ(status.status, rpc::ReplyStatus::Ok);
  EXPECT_EQ(status.payload, R"({"eligible":true,"latestCursor":0,"ready":true})");
  EXPECT_EQ(coordinator->runtime_for("s1"), nullptr);

  auto models = selection(R"({"session_id":"s1","harness":"other"})");
  EXPECT_EQ(models.status, rpc::ReplyStatus::Ok);
  EXPECT_NE(models.payload.find(R"("id":"m-a")"), std::string::npos) << models.payload;
  for (const auto& key : coordinator->pool().provider_keys("other")) {
    EXPECT_EQ(coordinator->pool().hosted(key), 0u);
  }

  // An adapter that lists no models offers those of a provider session made and closed again.
  auto fallback = selection(R"({"session_id":"s1","harness":"fake"})");
  EXPECT_EQ(fallback.status, rpc::ReplyStatus::Ok);
  EXPECT_NE(fallback.payload.find(R"("models":[])"), std::string::npos) << fallback.payload;
  EXPECT_NE(adapter_log("fake").find(R"("method":"close_session")"), std::string::npos);

  for (const auto* payload : {"not json", R"({"session_id":"s1"} x)", R"({"session_id":7})"}) {
    auto refused = selection(payload);
    EXPECT_EQ(refused.status, rpc::ReplyStatus::Rejected) << payload;
    EXPECT_EQ(refused.error ? refused.error->code : "", "session.unknown") << payload;
  }

  // Once the session has a turn it may not switch; the status says so too.
  subscribe("device-1", "s1");
  ASSERT_EQ(send("device-1", "s1", "turn.start", kTurn).status, rpc::ReplyStatus::Accepted);
  events_until_turn_settled("device-1");
  auto late = selection(R"({"session_id":"s1"})");
  EXPECT_NE(late.payload.find(R"("eligible":false)"), std::string::npos) << late.payload;
  auto refused = selection(R"({"session_id":"s1","harness":"other"})");
  EXPECT_EQ(refused.status, rpc::ReplyStatus::Rejected);
  EXPECT_EQ(refused.error ? refused.error->code : "", "harness.selection_failed");
  EXPECT_EQ(refused.error ? refused.error->message : "", store::kSwitchRefused);
}

TEST_F(HarnessSwitchTest, RuntimeQueriesStartTheRuntime) {
  for (const auto* method : {"harness.models", "session.permissions.get", "harness.info"}) {
    coordinator->release_session_unlocked("s1");
    auto reply = reply_of(offer(query(method, R"({"session_id":"s1"})")));
    EXPECT_EQ(reply.status, rpc::ReplyStatus::Ok) << method;
    EXPECT_NE(coordinator->runtime_for("s1"), nullptr) << method;
  }
  auto unknown = reply_of(offer(query("harness.info", R"({"session_id":"nobody"})")));
  EXPECT_EQ(unknown.error ? unknown.error->code : "", "session.unknown");
}

// A runtime the store keeps from starting is refused as every other: Rejected, under the
// failure's own text as its code, never the store's code beneath it.
TEST_F(HarnessSwitchTest, AStartTheStoreFailsIsRefusedUnderItsText) {
  coordinator->release_session_unlocked("s1");
  ASSERT_TRUE(store_->lock().connection().execute("DROP TABLE session_meta"));
  auto reply = reply_of(offer(query("session.permissions.get", R"({"session_id":"s1"})")));
  EXPECT_EQ(reply.status, rpc::ReplyStatus::Rejected);
  ASSERT_TRUE(reply.error);
  EXPECT_NE(reply.error->message, "");
  EXPECT_EQ(reply.error->code, reply.error->message);
  EXPECT_EQ(coordinator->runtime_for("s1"), nullptr);
}

}  // namespace
}  // namespace orbivel_agent::coordinator::testing
