// What the pump makes of the adapter's output, and how the runtime meets a failing adapter:
// a refused handshake, a flood past the broadcast, unknown requests and grammar breaches.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "harness/runtime/streamed_text.hpp"
#include "runtime_fixture.hpp"

namespace orbivel_agent::harness::runtime {
namespace {

using namespace testing;
using adapter_protocol::item::ItemStatus;
using rpc::ReplyStatus;

class NotificationsTest : public RuntimeTest {
 protected:
  // A request the fake answers at once; once its reply is back, the fake has read (and logged)
  // every line written before it.
  void sync_with(SharedBridge& bridge) {
    auto reply = await(bridge.client()->request("fake/sync", json::Object{}));
    EXPECT_TRUE(reply);
  }
  // A runtime whose adapter, once its turn starts, waits for the file `go_ahead` before it plays
  // `steps`. Returned with the turn started and the adapter waiting.
  struct GatedTurn {
    std::shared_ptr<HarnessRuntime> runtime;
    support::async::BroadcastReceiver<rpc::Envelope> broadcast;
    support::async::BroadcastReceiver<Notification> fake_output;
    std::string go_ahead;
  };
  GatedTurn start_gated_turn(json::Array steps) {
    const std::string go_ahead = (dir / "go-ahead").string();
    json::Array before{marker("gate"), object({{"do", "await_file"}, {"path", go_ahead}})};
    for (auto& step : steps) before.push_back(std::move(step));
    auto bridge = spawn(adapter_script(object({{"before", json::Value(std::move(before))},
                                               {"result", object({{"stopReason", "end_turn"}})}})));
    auto fake_output = bridge->client()->subscribe();
    auto runtime = start(bridge);
    auto broadcast = runtime->subscribe();
    if (command(*runtime, "turn.start", R"({"input":[{"text":"x"}]})").status !=
        ReplyStatus::Accepted) {
      throw std::runtime_error("turn not accepted");
    }
    wait_marker(fake_output, "gate");
    return {std::move(runtime), std::move(broadcast), std::move(fake_output), go_ahead};
  }
  // Both blocking workers, busy until `let_go` (or the holder's end): meanwhile none of the
  // runtime's store work runs.
  struct HeldWorkers {
    std::promise<void> release;
    bool released = false;
    void let_go() {
      if (!std::exchange(released, true)) release.set_value();
    }
    ~HeldWorkers() { let_go(); }
  };
  std::unique_ptr<HeldWorkers> hold_workers() {
    auto held = std::make_unique<HeldWorkers>();
    std::shared_future<void> released = held->release.get_future().share();
    std::atomic<int> busy = 0;
    for (int i = 0; i < 2; ++i) {
      asio::post(blocking, [&busy, released] {
        ++busy;
        released.wait();
      });
    }
    while (busy.load() < 2) std::this_thread::yield();
    return held;
  }
  std::string health(HarnessRuntime& runtime) {
    const json::Value info = query(runtime, "harness.info");
    const json::Value* h = info.find("health");
    return h && h->is_string() ? *h->if_string() : std::string();
  }
};

json::Value adapter_request(std::string id, std::string method) {
  return send(object({{"jsonrpc", "2.0"},
                      {"id", std::move(id)},
                      {"method", std::move(method)},
                      {"params", object({})}}));
}

TEST_F(NotificationsTest, RefusedHandshakeLeavesTheRuntimeWithoutAdapter) {
  auto script = adapter_script();
  script["methods"]["initialize"]["result"]["protocol"] = object({{"min", 1}, {"max", 1}});
  auto runtime = start(spawn(script));
  auto broadcast = runtime->subscribe();
  ASSERT_EQ(command(*runtime, "turn.start", R"({"input":[{"text":"x"}]})").status,
            ReplyStatus::Accepted);
  auto seen = until(broadcast, settled_turn);
  auto stored = items();
  std::size_t notices = 0;
  for (const auto& it : stored) {
    if (it.id != "harness-error") continue;
    ++notices;
    EXPECT_EQ(it.status, ItemStatus::failed);
    EXPECT_EQ(text_of(*it.body), R"({"reason":"adapter protocol/grammar range mismatch"})");
  }
  EXPECT_EQ(notices, 1u);
  EXPECT_EQ(text_of(*stored.back().body),
            R"({"state":"failed","stopReason":"pooled adapter is unavailable"})");
  EXPECT_EQ(health(*runtime), "error: adapter protocol/grammar range mismatch");
  EXPECT_TRUE(runtime->bootstrap_settled());
}

// The pump's store work runs on a blocking worker, with at most a few dozen items waiting for it.
// Both workers are held while the flood goes out, so the pump waits once that many wait and the
// broadcast passes it, however the adapter's writes and the pump happen to be scheduled (a pump
// that kept pace would see no lag at all).
TEST_F(NotificationsTest, FloodPastTheBroadcastFailsTheTurnAndCancelsIt) {
  const json::Value flood_item = notification(
      "item",
      object({{"providerSessionId", "p1"},
              {"turnId", "$params.turnId"},
              {"item", object({{"id", "tool-1"}, {"kind", "tool"}, {"status", "running"}})}}));
  auto [runtime, broadcast, fake_output, go_ahead] = start_gated_turn(
      {object({{"do", "flood"}, {"count", 1500}, {"value", flood_item}}), marker("flooded")});
  auto held = hold_workers();
  std::ofstream(go_ahead) << "go\n";
  wait_marker(fake_output, "flooded");
  held->let_go();
  (void)until(broadcast, settled_turn);
  wait_marker(fake_output, "cancelled");  // the adapter was asked to stop the turn

  // The lag's notice is stored after the turn is settled and its cancel queued, so it may still
  // be on its way.
  const std::string turn_id = turn_id_for(kSession, kDevice, "c1");
  std::vector<adapter_protocol::item::Item> turns, notices;
  auto collect = [&] {
    turns.clear();
    notices.clear();
    for (auto& it : items()) {
      if (it.id == turn_id && it.status != ItemStatus::running) turns.push_back(it);
      if (it.id == "harness-error") notices.push_back(it);
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (collect(); notices.empty() && std::chrono::steady_clock::now() < deadline; collect()) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(turns.size(), 1u);  // the start reply that came later wrote nothing more
  EXPECT_EQ(text_of(*turns[0].body),
            R"({"state":"failed","stopReason":"adapter notifications lagged"})");
  ASSERT_FALSE(notices.empty());  // a new version of the notice for every gap
  for (const auto& notice : notices) {
    const std::string reason = *notice.body->find("reason")->if_string();
    EXPECT_TRUE(reason.starts_with("adapter notifications lagged: ")) << reason;
    EXPECT_TRUE(reason.ends_with(" dropped")) << reason;
  }
  EXPECT_EQ(health(*runtime), "lagged");

  // "cancel_turn" went out only after "start_turn", for the same turn.
  auto methods = received_methods();
  auto start_at = std::find(methods.begin(), methods.end(), "start_turn");
  auto cancel_at = std::find(methods.begin(), methods.end(), "cancel_turn");
  ASSERT_NE(cancel_at, methods.end());
  EXPECT_LT(start_at, cancel_at);
}

// A content frame the adapter writes right after an item waits for that item to be stored, and
// goes out before the item the adapter wrote after it: both blocking workers are held while the
// bridge's reader takes every line, so no item can be stored before the frames are read. The
// settled message holds the streamed text.
TEST_F(NotificationsTest, ContentGoesOutBetweenTheStoredItemsAroundIt) {
  auto [runtime, broadcast, fake_output, go_ahead] = start_gated_turn(
      {send(item("m1", "message", "running")), send(content("m1", "Hel")),
       send(content("m1", "lo")), send(item("m1", "message", "completed")), marker("played")});
  auto held = hold_workers();
  std::ofstream(go_ahead) << "go\n";
  wait_marker(fake_output, "played");  // the reader has taken every line before it
  held->let_go();

  std::vector<std::string> order;
  for (const auto& e : until(broadcast, settled_turn)) {
    if (!e.body) continue;
    if (std::holds_alternative<rpc::StreamChunk>(*e.body)) {
      order.push_back("content");
    } else if (const auto* event = std::get_if<rpc::Event>(&*e.body)) {
      auto it = adapter_protocol::item::read_item_text(event->payload);
      if (it && it->id == "m1") {
        order.push_back(it->status == ItemStatus::running ? "m1 running" : "m1 settled");
      }
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"m1 running", "content", "content", "m1 settled"}));

  std::vector<std::pair<ItemStatus, std::string>> stored;
  for (const auto& it : items()) {
    if (it.id == "m1") stored.emplace_back(it.status, it.body ? text_of(*it.body) : "");
  }
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].first, ItemStatus::running);
  EXPECT_EQ(stored[1], std::make_pair(ItemStatus::completed, std::string(R"({"text":"Hello"})")));
}

// The coordinator's hand-over of a stored event runs on the thread that stored it, before the
// frames held for the event leave and before the next message's store work: the relay reads the
// event there while the store is free, and no frame it must keep behind the event is out yet.
TEST_F(NotificationsTest, AStoredItemIsHandedOverBeforeItsHeldFramesAndTheNextStoreWork) {
  auto [runtime, broadcast, fake_output, go_ahead] = start_gated_turn(
      {send(item("m1", "message", "running")), send(content("m1", "Hel")),
       send(content("m1", "lo")), send(item("m1", "message", "completed")), marker("played")});
  auto seen = runtime->subscribe();  // taken only by the hand-over
  std::mutex mutex;
  std::vector<std::string> calls;
  runtime->on_event_stored([&, this] {
    int frames = 0;
    while (auto next = seen.try_receive()) {
      if (*next && (*next)->body && std::holds_alternative<rpc::StreamChunk>(*(*next)->body)) {
        ++frames;
      }
    }
    int stored = 0;
    for (const auto& it : items()) stored += it.id == "m1" ? 1 : 0;
    std::lock_guard lock(mutex);
    calls.push_back(std::to_string(stored) + " stored, " + std::to_string(frames) + " frames");
  });
  auto held = hold_workers();
  std::ofstream(go_ahead) << "go\n";
  wait_marker(fake_output, "played");  // both frames wait for the running item's store work
  held->let_go();
  (void)until(broadcast, settled_turn);
  runtime->on_event_stored({});

  std::lock_guard lock(mutex);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "1 stored, 0 frames");
  EXPECT_EQ(calls[1], "2 stored, 2 frames");
}

TEST_F(NotificationsTest, UnknownRequestsGetOneErrorReplyAndBreachesOneLine) {
  auto bridge = spawn(adapter_script(object(
      {{"before",
        array({adapter_request("7", "foo"), send(content("zz", "stray")),
               send(item("", "message", "completed")), send(notification("foo", object({})))})},
       {"result", object({{"stopReason", "end_turn"}})}})));
  auto runtime = start(bridge);
  auto broadcast = runtime->subscribe();
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(command(*runtime, "turn.start", R"({"input":[{"text":"x"}]})").status,
            ReplyStatus::Accepted);
  (void)until(broadcast, settled_turn);
  const std::string err = ::testing::internal::GetCapturedStderr();
  sync_with(*bridge);

  EXPECT_NE(err.find("harness grammar: item/opens-before-delta (delta for unopened item zz)\n"),
            std::string::npos)
      << err;
  std::size_t replies = 0;
  for (const auto& line : received()) {
    if (line.find("-32601") == std::string::npos) continue;
    ++replies;
    EXPECT_EQ(
        line,
        R"({"error":{"code":-32601,"message":"unknown method: foo"},"id":"7","jsonrpc":"2.0"})");
  }
  EXPECT_EQ(replies, 1u);  // the notification "foo" (no id) gets none
  for (const auto& it : items()) EXPECT_FALSE(it.id.empty());  // dropped, not stored
}

TEST_F(NotificationsTest, SharedAdapterAnswersAnUnknownRequestOnce) {
  auto bridge =
      spawn(adapter_script(object({{"before", array({adapter_request("from-adapter-9", "bar")})},
                                   {"result", object({{"stopReason", "end_turn"}})}})));
  auto first = start(bridge);
  auto second = start(bridge, "session-2");
  auto broadcast = first->subscribe();
  ASSERT_EQ(command(*first, "turn.start", R"({"input":[{"text":"x"}]})").status,
            ReplyStatus::Accepted);
  (void)until(broadcast, settled_turn);
  sync_with(*bridge);
  std::size_t replies = 0;
  for (const auto& line : received())
    replies += line.find(R"("id":"from-adapter-9")") != std::string::npos;
  EXPECT_EQ(replies, 1u);
}

// An idle runtime's pump keeps no task, only its notice in the adapter's broadcast. The adapter
// going away still reaches it there.
TEST_F(NotificationsTest, AnIdlePumpMeetsTheAdaptersClose) {
  auto bridge = spawn(adapter_script(object({})));
  auto runtime = start(bridge);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (health(*runtime) != "ready" && std::chrono::steady_clock::now() < deadline) {
    sync_with(*bridge);
  }
  ASSERT_EQ(health(*runtime), "ready");
  bridge->client()->fail_transport();
  while (health(*runtime) != kConnectionClosed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(health(*runtime), kConnectionClosed);
}

// Retiring an idle runtime takes its notice back: the runtime is let go (its broadcast closes)
// while the adapter it shared lives on and says nothing.
TEST_F(NotificationsTest, ARetiredIdleRuntimeIsLetGoWhileItsAdapterLivesOn) {
  auto bridge = spawn(adapter_script(object({})));
  auto runtime = *HarnessRuntime::start(RuntimeStart{.session_id = std::string(kSession),
                                                     .store = *db,
                                                     .config = harness_config(),
                                                     .bridge = bridge,
                                                     .diagnostics = std::nullopt,
                                                     .prepared = std::nullopt,
                                                     .executor = io.get_executor(),
                                                     .blocking = blocking.get_executor(),
                                                     .settings = settings});
  auto broadcast = runtime->subscribe();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (health(*runtime) != "ready" && std::chrono::steady_clock::now() < deadline) {
    sync_with(*bridge);
  }
  ASSERT_EQ(health(*runtime), "ready");
  runtime->retire();
  runtime.reset();
  auto closed = await(broadcast.receive());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, support::async::BroadcastError::Kind::closed);
  sync_with(*bridge);  // the adapter is still there
}

TEST(StreamedText, KeepsWholeDeltasWithinItsBounds) {
  StreamedText text(/*text_limit=*/5, /*items_limit=*/2);
  text.append("a", "Hel");
  text.append("a", "lo!");  // would pass 5 bytes: not kept
  text.append("a", "lo");
  text.append("b", "x");
  text.append("c", "y");  // a third item: the oldest ("a") is forgotten
  EXPECT_EQ(text.size(), 2u);
  EXPECT_EQ(text.take("a"), std::nullopt);
  EXPECT_EQ(text.take("b"), std::optional<std::string>("x"));
  EXPECT_EQ(text.take("c"), std::optional<std::string>("y"));
  EXPECT_EQ(text.size(), 0u);
}

}  // namespace
}  // namespace orbivel_agent::harness::runtime
