// Stopping runtimes before Trash and at shutdown: what a stop settles, the waits as coroutines,
// several runtimes stopped together, and the blocking waits called on a runtime's own thread.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "runtime_fixture.hpp"
#include "store/session_rows.hpp"
#include "store/summary_items.hpp"

namespace orbivel_agent::harness::runtime {
namespace {

using namespace testing;
using adapter_protocol::item::ItemStatus;
using rpc::ReplyStatus;

constexpr std::string_view kTimedOut = "session did not stop before the 30-second timeout";
constexpr auto kLimit = std::chrono::milliseconds(600);  // of each stop at shutdown

json::Value question_params() {
  return object({{"prompt", "Which?"},
                 {"options", array({"a", "b"})},
                 {"multiple", false},
                 {"allowCustom", true}});
}

class LifecycleTest : public RuntimeTest {
 protected:
  rpc::CommandAck start_turn(HarnessRuntime& runtime) {
    return runtime.handle_command(
        RuntimeCommand::turn_start, kDevice,
        rpc::Command{"c1", "turn.start", R"({"input":[{"text":"x"}]})", runtime.session_id()});
  }

  // A runtime of its own session whose turn the adapter has begun and never ends, cancelled
  // or not.
  std::shared_ptr<HarnessRuntime> stuck_runtime(const std::string& session) {
    EXPECT_TRUE(store::save_session_meta(*db, session, "W", "fake", "Title"));
    auto bridge =
        spawn(adapter_script(object({{"before", array({marker("started")})}, {"silent", true}})));
    auto adapter = bridge->client()->subscribe();
    auto runtime = start(bridge, session);
    EXPECT_EQ(start_turn(*runtime).status, ReplyStatus::Accepted);
    wait_marker(adapter, "started");
    return runtime;
  }

  // The session's last item is the turn, cancelled by the failed stop, and nothing runs on.
  void expect_shut_down(HarnessRuntime& runtime) {
    const auto last = items(runtime.session_id()).back();
    EXPECT_EQ(last.kind, "turn");
    EXPECT_EQ(last.status, ItemStatus::cancelled);
    EXPECT_EQ(text_of(*last.body),
              R"({"state":"cancelled","stopReason":")" + std::string(kTimedOut) + R"("})");
    EXPECT_FALSE(runtime.has_active_work());
    EXPECT_EQ(start_turn(runtime).status, ReplyStatus::Rejected);  // retired
  }
};

TEST_F(LifecycleTest, StopSettlesOpenInteractionsInTheStoreBeforeAnsweringThem) {
  // The adapter ends its turn once both of its requests were answered.
  auto bridge = spawn(adapter_script(object(
      {{"delay_ms", 1},
       {"before", array({adapter_asks("request_approval", "a1",
                                      object({{"title", "t"}, {"options", array({"deny"})}})),
                         adapter_asks("request_question", "q1", question_params()),
                         object({{"do", "await_reply"}, {"id", "a1"}}),
                         object({{"do", "await_reply"}, {"id", "q1"}})})},
       {"result", object({{"stopReason", "cancelled"}})}})));
  auto runtime = start(bridge);
  auto broadcast = runtime->subscribe();
  ASSERT_EQ(start_turn(*runtime).status, ReplyStatus::Accepted);
  int open = 0;
  (void)until(broadcast, [&](const rpc::Envelope& e) {
    if (!e.body || !std::holds_alternative<rpc::Event>(*e.body)) return false;
    auto it = adapter_protocol::item::read_item_text(std::get<rpc::Event>(*e.body).payload);
    return it && it->status == ItemStatus::pending && ++open == 2;
  });

  auto stopped = await(runtime->stop_for_trash_async(5s));
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_FALSE(runtime->has_active_work());
  EXPECT_TRUE(store::pending_approval_items(*db, kSession)->empty());
  EXPECT_TRUE(store::pending_question_items(*db, kSession)->empty());
  std::vector<std::string> settled;
  for (const auto& it : items()) {
    if (it.kind != "turn" && it.status == ItemStatus::completed) {
      settled.push_back(it.kind + " " + text_of(*it.body));
    }
  }
  EXPECT_EQ(settled, (std::vector<std::string>{R"(approval {"decision":"cancel_turn"})",
                                               R"(question {"answers":[]})"}));
  auto replies = received();
  EXPECT_NE(std::find(replies.begin(), replies.end(),
                      R"({"id":"a1","jsonrpc":"2.0","result":{"decision":"cancel_turn"}})"),
            replies.end());
  EXPECT_NE(std::find(replies.begin(), replies.end(),
                      R"({"id":"q1","jsonrpc":"2.0","result":{"answers":[]}})"),
            replies.end());
}

TEST_F(LifecycleTest, BlockingStopReturnsOnceTheCancelledTurnHasEnded) {
  // The adapter ends its turn once its approval is answered, which the stop itself does.
  auto bridge = spawn(adapter_script(object(
      {{"delay_ms", 1},
       {"before", array({adapter_asks("request_approval", "a1",
                                      object({{"title", "t"}, {"options", array({"deny"})}})),
                         object({{"do", "await_reply"}, {"id", "a1"}})})},
       {"result", object({{"stopReason", "cancelled"}})}})));
  auto runtime = start(bridge);
  auto broadcast = runtime->subscribe();
  ASSERT_EQ(start_turn(*runtime).status, ReplyStatus::Accepted);
  (void)until(broadcast, [&](const rpc::Envelope& e) {
    if (!e.body || !std::holds_alternative<rpc::Event>(*e.body)) return false;
    auto it = adapter_protocol::item::read_item_text(std::get<rpc::Event>(*e.body).payload);
    return it && it->kind == "approval" && it->status == ItemStatus::pending;
  });

  auto stopped = runtime->stop_for_trash(30s);
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_FALSE(runtime->has_active_work());
  const auto last = items().back();
  EXPECT_EQ(last.kind, "turn");
  EXPECT_EQ(last.status, ItemStatus::cancelled);
}

TEST_F(LifecycleTest, ShutdownStopsRuntimesTogetherWithinAboutOneLimit) {
  // Four stops that each give up after the limit: one after the other they would take four.
  for (const bool awaitable : {false, true}) {
    SCOPED_TRACE(awaitable ? "awaitable" : "blocking");
    std::vector<std::shared_ptr<HarnessRuntime>> runtimes;
    for (int i = 0; i < 4; ++i) {
      runtimes.push_back(stuck_runtime(fmt::format("{}-{}", awaitable, i)));
    }
    const auto begun = std::chrono::steady_clock::now();
    if (awaitable) {
      await(shut_down_async(runtimes, kLimit));
    } else {
      shut_down(runtimes, kLimit);
    }
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_GE(took, kLimit);
    EXPECT_LT(took, 3 * kLimit);
    for (const auto& runtime : runtimes) expect_shut_down(*runtime);
  }
}

TEST_F(LifecycleTest, BlockingWaitsOnTheRuntimesOwnThreadDoNotWait) {
  auto runtime = stuck_runtime("own-thread");
  auto on_io = [&]() -> asio::awaitable<support::Expected<void, Error>> {
    auto stopped = runtime->stop_for_trash(30s);
    runtime->retire();  // aborts, and returns without waiting for the tasks
    co_return stopped;
  };
  auto stopped = await(on_io());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message,
            "cannot synchronously stop a session on a single-thread runtime");
  runtime->retire();  // from here the wait can end
  EXPECT_EQ(start_turn(*runtime).status, ReplyStatus::Rejected);
}

}  // namespace
}  // namespace orbivel_agent::harness::runtime
