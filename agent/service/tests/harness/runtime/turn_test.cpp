// A turn from "turn.start" to its settled item, through the fake adapter and the real store,
// and on to a device subscribed through the hub.
#include <algorithm>

#include <gtest/gtest.h>

#include "agent_protocol_core/multi/hub/session_hub.hpp"
#include "agent_protocol_core/multi/hub/testing/fakes.hpp"
#include "agent_protocol_core/protocol/capabilities.hpp"
#include "runtime_fixture.hpp"

namespace orbivel_agent::harness::runtime {
namespace {

using namespace testing;
namespace hub = agent_protocol_core::multi::hub;
using adapter_protocol::item::ItemStatus;

TEST(TurnId, IsTheDigestOfTheCommandKey) {
  EXPECT_EQ(turn_id_for("session-a", "device-b", "command-c"),
            "turn-b2d8daa98ccd97c66f31b19e99879e9295629f7d58335dd790893be5adaff031");
  // Quotes, backslashes and control characters are escaped before hashing, so ids that only
  // differ there name different turns.
  EXPECT_NE(turn_id_for("a\"", "b", "c"), turn_id_for("a\\\"", "b", "c"));
  EXPECT_NE(turn_id_for("a\x01", "b", "c"), turn_id_for("a", "b", "c"));
  // The digest's text is the compact JSON array: escapes in lower case, other bytes as they are.
  EXPECT_EQ(turn_id_for("s\"\\\n", "d\u00e9\u2603", "c\x01\x7f"),
            "turn-341abc4dfd097bb1681a3b41e3565941d59fed7dcd236cc3292df700bea11bb8");
}

class TurnTest : public RuntimeTest {};

TEST_F(TurnTest, TurnRunsEndToEndAndReachesASubscribedDevice) {
  // The hub over the same store, and a device subscribed to the session before the turn.
  auto store_handle = std::make_shared<store::SqliteStore>(*db);
  auto authorizer = std::make_shared<hub::testing::FakeAuthorizer>();
  hub::SessionHub session_hub(
      store_handle, agent_protocol_core::protocol::capabilities::default_agent(), authorizer);
  session_hub.register_session(kSession, hub::SummaryMeta("W", "fake", "Title"));
  authorizer->grant("tok", "grant-1", "phone");
  rpc::Hello hello;
  hello.protocol_major = 3;
  hello.protocol_minor = 1;
  hello.token = "tok";
  hello.client_kind = "desktop";
  hello.device_id = "phone";
  auto envelope = [](auto body) {
    rpc::Envelope e;
    e.protocol_major = 3;
    e.protocol_minor = 1;
    e.body = std::move(body);
    return e;
  };
  ASSERT_FALSE(session_hub.handle("phone", envelope(hello)).empty());
  session_hub.handle("phone",
                     envelope(rpc::Subscribe{
                         "sub-1", rpc::SessionSubscription{std::string(kSession), std::nullopt}}));
  (void)session_hub.take_outbound("phone");

  auto bridge = spawn(adapter_script(object(
      {{"before",
        array({send(item("m1", "message", "running")), send(content("m1", "Hel")),
               send(content("m1", "lo", "other")), send(item("m1", "message", "completed"))})},
       {"result", object({{"stopReason", "end_turn"}})}})));
  auto runtime = start(bridge);
  auto broadcast = runtime->subscribe();

  auto ack = command(*runtime, "turn.start", R"({"input":[{"text":"Say"},{"text":"hello"}]})");
  EXPECT_EQ(ack.status, rpc::ReplyStatus::Accepted);
  EXPECT_FALSE(ack.error);
  EXPECT_EQ(ack.command_id, "c1");
  EXPECT_EQ(ack.session_id, kSession);

  // The coordinator's relay in small: stored events and stream frames go to the hub.
  auto seen = until(broadcast, settled_turn);
  for (auto& e : seen) {
    if (std::holds_alternative<rpc::Event>(*e.body)) {
      session_hub.publish_event(kSession, std::get<rpc::Event>(*e.body));
    } else if (std::holds_alternative<rpc::StreamChunk>(*e.body)) {
      session_hub.publish_stream(kSession, std::get<rpc::StreamChunk>(*e.body));
    }
  }

  const std::string turn_id = turn_id_for(kSession, kDevice, "c1");
  auto stored = items();
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0].id, turn_id);
  EXPECT_EQ(stored[0].status, ItemStatus::running);
  EXPECT_EQ(text_of(*stored[0].body), R"({"prompt":"Say\nhello","state":"running"})");
  EXPECT_EQ(stored[1].id, "m1");
  EXPECT_EQ(stored[2].id, "m1");
  EXPECT_EQ(text_of(*stored[2].body), R"({"text":"Hello"})");  // the deltas, merged once
  EXPECT_EQ(stored[3].id, turn_id);
  EXPECT_EQ(stored[3].status, ItemStatus::completed);
  EXPECT_EQ(text_of(*stored[3].body), R"({"state":"completed","stopReason":"end_turn"})");

  // start_turn carried the derived turn id.
  bool started = false;
  for (const auto& line : received()) {
    if (line.find(R"("method":"start_turn")") == std::string::npos) continue;
    started = true;
    EXPECT_NE(line.find(R"("turnId":")" + turn_id + "\""), std::string::npos) << line;
    EXPECT_NE(line.find(R"("input":[{"text":"Say"},{"text":"hello"}])"), std::string::npos);
  }
  EXPECT_TRUE(started);

  // Content frames numbered 1..n on the item's stream, never stored.
  std::vector<rpc::StreamChunk> frames;
  for (auto& e : seen) {
    if (std::holds_alternative<rpc::StreamChunk>(*e.body))
      frames.push_back(std::get<rpc::StreamChunk>(*e.body));
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].stream_id, "m1");
  EXPECT_EQ(frames[0].seq, 1u);
  EXPECT_EQ(frames[0].kind, "harness.content");
  EXPECT_EQ(frames[0].payload, R"({"itemId":"m1","channel":"text","text":"Hel"})");
  EXPECT_EQ(frames[1].seq, 2u);
  EXPECT_EQ(frames[1].payload, R"({"itemId":"m1","channel":"other","text":"lo"})");

  // Settled: no active turn, in memory or in the session's row.
  EXPECT_TRUE(query(*runtime, "harness.info").find("activeTurnId")->is_null());
  EXPECT_FALSE(runtime->has_active_work());

  // The device got every event once, in order, with the frames where they were published: they
  // are not held behind the store of m1's opening item (event 2), so they may come before it,
  // but always before the settled message (event 3).
  auto drained = session_hub.take_outbound("phone").envelopes;
  std::vector<std::string> order;
  for (const auto& e : drained) {
    if (std::holds_alternative<rpc::Event>(*e.body)) {
      order.push_back("event " + std::to_string(std::get<rpc::Event>(*e.body).seq));
    } else if (std::holds_alternative<rpc::StreamChunk>(*e.body)) {
      order.push_back("chunk " + std::to_string(std::get<rpc::StreamChunk>(*e.body).seq));
    }
  }
  std::vector<std::string> without_event_2;
  for (const auto& entry : order) {
    if (entry != "event 2") without_event_2.push_back(entry);
  }
  EXPECT_EQ(without_event_2,
            (std::vector<std::string>{"event 1", "chunk 1", "chunk 2", "event 3", "event 4"}));
  const auto opened = std::find(order.begin(), order.end(), "event 2");
  EXPECT_TRUE(opened > order.begin() && opened < std::find(order.begin(), order.end(), "event 3"))
      << ::testing::PrintToString(order);
}

// The run loop runs only while requests wait: the first turn is queued while the runtime is
// still starting and served after the start-up, and each later one finds the loop ended on an
// empty inbox and starts it again.
TEST_F(TurnTest, EveryTurnRunsWhetherTheRunLoopWasRunningOrHadEnded) {
  auto runtime =
      start(spawn(adapter_script(object({{"result", object({{"stopReason", "end_turn"}})}}))));
  auto broadcast = runtime->subscribe();
  const std::vector<std::string> commands{"c1", "c2", "c3"};
  for (const auto& id : commands) {
    EXPECT_EQ(command(*runtime, "turn.start", R"({"input":[{"text":"x"}]})", id).status,
              rpc::ReplyStatus::Accepted);
    (void)until(broadcast, settled_turn);
  }
  std::vector<std::string> started;
  for (const auto& line : received()) {
    if (line.find(R"("method":"start_turn")") != std::string::npos) started.push_back(line);
  }
  ASSERT_EQ(started.size(), commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    EXPECT_NE(started[i].find(turn_id_for(kSession, kDevice, commands[i])), std::string::npos);
  }
  std::size_t completed = 0;
  for (const auto& item : items()) completed += item.status == ItemStatus::completed ? 1 : 0;
  EXPECT_EQ(completed, commands.size());
}

TEST_F(TurnTest, SameCommandTwiceRunsOneTurn) {
  auto runtime = start(spawn(adapter_script(object({{"silent", true}}))));
  auto broadcast = runtime->subscribe();
  const std::string payload = R"({"input":[{"text":"x"}]})";
  EXPECT_EQ(command(*runtime, "turn.start", payload).status, rpc::ReplyStatus::Accepted);
  EXPECT_EQ(command(*runtime, "turn.start", payload).status, rpc::ReplyStatus::Accepted);
  auto other = command(*runtime, "turn.start", payload, "c2");
  EXPECT_EQ(other.status, rpc::ReplyStatus::Rejected);
  ASSERT_TRUE(other.error);
  EXPECT_EQ(other.error->code, "harness.turn_active");
  EXPECT_EQ(other.error->message, "turn already running: " + turn_id_for(kSession, kDevice, "c1"));
  EXPECT_EQ(items().size(), 1u);
}

TEST_F(TurnTest, AdapterCrashingMidTurnLeavesTheTurnFailed) {
  auto runtime = start(spawn(adapter_script(
      object({{"before", array({send(content("m1", "partial")), object({{"do", "crash"}})})}}))));
  auto broadcast = runtime->subscribe();
  EXPECT_EQ(command(*runtime, "turn.start", R"({"input":[{"text":"x"}]})").status,
            rpc::ReplyStatus::Accepted);
  auto seen = until(broadcast, settled_turn);
  auto last =
      adapter_protocol::item::read_item_text(std::get<rpc::Event>(*seen.back().body).payload);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, ItemStatus::failed);
  EXPECT_EQ(text_of(*last->body), R"({"state":"failed","stopReason":"adapter connection closed"})");
  EXPECT_FALSE(runtime->has_active_work());
  EXPECT_TRUE(query(*runtime, "harness.info").find("activeTurnId")->is_null());
}

}  // namespace
}  // namespace orbivel_agent::harness::runtime
