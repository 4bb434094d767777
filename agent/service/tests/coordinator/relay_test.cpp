// The delivery relay over the real store and hub, with a store that fails when the test says.
#include <algorithm>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "live_session_fixture.hpp"

namespace orbivel_agent::coordinator::testing {
namespace {

using Clock = std::chrono::steady_clock;
using hub::Event;
using hub::StoreResult;

// The real store, whose window reads of the log can be made to fail or to skip an event.
class FlakyStore : public EventStore {
 public:
  explicit FlakyStore(store::SqliteStore store) : store_(std::move(store)) {}

  StoreResult<std::vector<Event>> events_after(std::string_view session_id,
                                               std::uint64_t after_seq) override {
    return store_.events_after(session_id, after_seq);
  }
  StoreResult<agent_protocol_core::history::HistoryPage> history_page(
      const agent_protocol_core::history::HistoryRequest& request) override {
    return store_.history_page(request);
  }
  StoreResult<std::vector<Event>> events_window(std::string_view session_id,
                                                std::uint64_t after_seq,
                                                std::uint64_t limit) override {
    std::shared_future<void> hold;
    {
      std::lock_guard lock(mutex);
      hold = std::exchange(hold_next, {});
    }
    if (hold.valid()) {
      held.set_value();
      hold.wait();
    }
    std::lock_guard lock(mutex);
    reads.push_back(Clock::now());
    if (failures > 0 || fail_read == reads.size() - 1) {
      if (failures > 0) --failures;
      return store::fail("disk on fire");
    }
    auto events = store_.events_window(session_id, after_seq, limit);
    if (events && skip_second && events->size() >= 3) {
      skip_second = false;
      skipped_at = reads.size() - 1;
      events->erase(events->begin() + 1);
    }
    return events;
  }
  StoreResult<Event> history_event(Event event) override {
    return store_.history_event(std::move(event));
  }
  StoreResult<std::uint64_t> latest_cursor(std::string_view session_id) override {
    return store_.latest_cursor(session_id);
  }
  StoreResult<std::vector<Event>> command_events(std::string_view session_id,
                                                 std::string_view device_id,
                                                 std::string_view command_id) override {
    return store_.command_events(session_id, device_id, command_id);
  }
  StoreResult<agent_protocol_core::history::DetailChunk> history_detail(
      const agent_protocol_core::history::DetailRequest& request) override {
    return store_.history_detail(request);
  }
  StoreResult<std::optional<std::string>> command_outcome(std::string_view session_id,
                                                          std::string_view device_id,
                                                          std::string_view command_id) override {
    return store_.command_outcome(session_id, device_id, command_id);
  }
  StoreResult<std::optional<hub::SessionAttention>> session_attention(
      std::string_view session_id) override {
    return store_.session_attention(session_id);
  }
  StoreResult<hub::AppliedCommand> apply_event_command(std::string_view session_id,
                                                       std::string_view device_id,
                                                       std::string_view command_id,
                                                       std::string_view event_kind,
                                                       std::string payload) override {
    return store_.apply_event_command(session_id, device_id, command_id, event_kind,
                                      std::move(payload));
  }
  StoreResult<Event> append(std::string_view session_id, std::string_view event_kind,
                            std::string payload, std::optional<std::string> command_id) override {
    return store_.append(session_id, event_kind, std::move(payload), std::move(command_id));
  }

  std::mutex mutex;
  int failures = 0;
  std::optional<std::size_t> fail_read;  // the index of one read that fails
  bool skip_second = false;
  std::optional<std::size_t> skipped_at;  // the read that skipped
  std::vector<Clock::time_point> reads;
  // When valid, the next window read tells `held` and waits for it before it reads.
  std::shared_future<void> hold_next;
  std::promise<void> held;

 private:
  store::SqliteStore store_;
};

std::string item(const char* id, const char* kind, const char* status) {
  return json::to_text(obj({{"id", id}, {"kind", kind}, {"status", status}}));
}

// The relay's blocking pool, held by a base of its own so that it outlives the fixture's I/O
// context: a drain's completion still queued there when the test ends holds a strand of the
// pool, and destroying it needs the pool's services.
struct RelayBlockingPool {
  boost::asio::thread_pool blocking{1};
};

class RelayTest : protected RelayBlockingPool, public LiveSessionTest {
 protected:
  void SetUp() override {
    start({});
    admit("device-1");
    add_session("s1");
    subscribe("device-1", "s1");
    subscribe_list("device-1");
    flaky = std::make_shared<FlakyStore>(*store_);
  }
  ~RelayTest() override {
    runtime.reset();  // the broadcast closes: the relay ends
    if (relay.valid()) relay.wait();
    blocking.join();
  }

  void start_relay() {
    auto sessions = std::make_shared<SessionDelivery>(0);
    relay = boost::asio::co_spawn(
        io,
        relay_session_events(flaky, coordinator->hub(), "s1", runtime->subscribe(), sessions,
                             blocking.get_executor(), settings.relay),
        boost::asio::use_future);
  }

  // As the coordinator starts one: the task spawned, and the hand-over a runtime's storing
  // thread runs.
  std::function<void()> start_relay_with_hand_over() {
    Relay made = make_relay(flaky, coordinator->hub(), "s1", runtime->subscribe(),
                            std::make_shared<SessionDelivery>(0), blocking.get_executor(),
                            settings.relay, io.get_executor());
    relay = boost::asio::co_spawn(io, std::move(made.task), boost::asio::use_future);
    return std::move(made.hand_over_stored);
  }

  // Holds the relay's next window read until the returned promise is kept; returns once a
  // read is held.
  void hold_next_read(std::promise<void>& may_go, std::future<void>& held) {
    held = flaky->held.get_future();
    std::lock_guard lock(flaky->mutex);
    flaky->hold_next = may_go.get_future().share();
  }

  // Stores one event and tells the relay, as a runtime does.
  void store_and_notify(const std::string& kind, const std::string& payload) {
    auto stored = store_->append("s1", kind, payload, std::nullopt);
    ASSERT_TRUE(stored);
    runtime->send(env(rpc::Event(*stored)));
  }

  // A log longer than one read's window, behind one notice, arrives whole, once and in order,
  // also when the read of a window in the middle of the log fails.
  void expect_long_log_whole(bool failing) {
    start_relay();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(flaky->mutex);
      return !flaky->reads.empty();
    }));
    constexpr std::uint64_t kEvents = 450;
    std::vector<std::uint64_t> expected;
    for (std::uint64_t seq = 1; seq <= kEvents; ++seq) expected.push_back(seq);
    for (std::uint64_t seq = 1; seq < kEvents; ++seq) {
      ASSERT_TRUE(store_->append("s1", "app.note", "{}", std::nullopt));
    }
    if (failing) {
      std::lock_guard lock(flaky->mutex);
      flaky->fail_read = flaky->reads.size() + 1;
    }
    store_and_notify("app.note", "{}");
    auto seen = outbound_until("device-1", [](const Envelope& e) {
      const auto* event = e.body ? std::get_if<rpc::Event>(&*e.body) : nullptr;
      return event != nullptr && event->seq == kEvents;
    });
    std::vector<std::uint64_t> got;
    for (const auto& envelope : seen) {
      if (const auto* event = std::get_if<rpc::Event>(&*envelope.body)) got.push_back(event->seq);
    }
    EXPECT_EQ(got, expected);
  }

  std::optional<support::async::BroadcastSender<Envelope>> runtime{std::in_place, 64};
  std::shared_ptr<FlakyStore> flaky;
  std::future<void> relay;
};

bool event_with_seq(const Envelope& envelope, std::uint64_t seq) {
  const auto* event = envelope.body ? std::get_if<rpc::Event>(&*envelope.body) : nullptr;
  return event != nullptr && event->seq == seq;
}

std::vector<std::uint64_t> seqs(const std::vector<Envelope>& seen) {
  std::vector<std::uint64_t> out;
  for (const auto& envelope : seen) {
    if (const auto* event = std::get_if<rpc::Event>(&*envelope.body)) out.push_back(event->seq);
  }
  return out;
}

// A read that skips an event is a gap: what came before it is delivered, and the rest is read
// back from the store once the pause is over, every event once and in order.
TEST_F(RelayTest, AGapIsReadBackFromTheStoreAfterThePause) {
  start_relay();
  // After the relay's first drain, a read of three events that leaves out the second.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(flaky->mutex);
    return !flaky->reads.empty();
  }));
  {
    std::lock_guard lock(flaky->mutex);
    flaky->skip_second = true;
  }
  ASSERT_TRUE(store_->append("s1", "app.note", "{}", std::nullopt));
  ASSERT_TRUE(store_->append("s1", "app.note", "{}", std::nullopt));
  store_and_notify("app.note", "{}");
  auto seen = outbound_until("device-1", [](const Envelope& e) { return event_with_seq(e, 3); });
  EXPECT_EQ(seqs(seen), (std::vector<std::uint64_t>{1, 2, 3}));
  std::lock_guard lock(flaky->mutex);
  ASSERT_TRUE(flaky->skipped_at);
  const auto gap = *flaky->skipped_at;
  ASSERT_GT(flaky->reads.size(), gap + 1);
  EXPECT_GE(flaky->reads[gap + 1] - flaky->reads[gap], settings.relay.initial_backoff);
}

TEST_F(RelayTest, FailedReadsBackOffDoublingToASecondAndResetOnSuccess) {
  DrainState state{std::nullopt, settings.relay.initial_backoff};
  SessionDelivery delivery(0);
  flaky->failures = 9;
  std::vector<long> pauses;
  for (int i = 0; i < 9; ++i) {
    const auto before = state.backoff;
    try_drain_and_schedule(*flaky, *coordinator->hub(), "s1", delivery, state, settings.relay);
    ASSERT_TRUE(state.retry_at);
    pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(before).count());
  }
  EXPECT_EQ(pauses, (std::vector<long>{25, 50, 100, 200, 400, 800, 1000, 1000, 1000}));
  try_drain_and_schedule(*flaky, *coordinator->hub(), "s1", delivery, state, settings.relay);
  EXPECT_FALSE(state.retry_at);
  EXPECT_EQ(state.backoff, settings.relay.initial_backoff);
}

// While the store fails, stream frames still flow (those of other sessions stay out); the
// stored events follow once a retry reads them.
TEST_F(RelayTest, FramesFlowWhileReadsFail) {
  flaky->failures = 1'000'000;
  start_relay();
  store_and_notify("app.note", "{}");
  rpc::StreamChunk foreign;
  foreign.session_id = "s2";
  runtime->send(env(foreign));
  rpc::StreamChunk chunk;
  chunk.session_id = "s1";
  runtime->send(env(chunk));
  auto frames = outbound_until("device-1", [](const Envelope& e) {
    return std::holds_alternative<rpc::StreamChunk>(*e.body);
  });
  EXPECT_EQ(seqs(frames), std::vector<std::uint64_t>{});
  EXPECT_EQ(std::get<rpc::StreamChunk>(*frames.back().body).session_id, "s1");
  {
    std::lock_guard lock(flaky->mutex);
    flaky->failures = 0;
  }
  outbound_until("device-1", [](const Envelope& e) { return event_with_seq(e, 1); });
}

// A frame sent before an event was stored reaches the device before that event, also when the
// relay has not handed the frame over yet by the time the drain's read has found the event.
TEST_F(RelayTest, AFrameTheRelayIsBehindOnGoesBeforeTheEventsStoredAfterIt) {
  start_relay();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(flaky->mutex);
    return !flaky->reads.empty();
  }));
  std::promise<void> read_may_go;
  auto read_held = flaky->held.get_future();
  {
    std::lock_guard lock(flaky->mutex);
    flaky->hold_next = read_may_go.get_future().share();
  }
  store_and_notify("app.note", "{}");
  read_held.wait();
  // The relay's thread is kept busy: the frame waits in the broadcast.
  std::promise<void> busy, io_may_go;
  auto io_free = io_may_go.get_future().share();
  boost::asio::post(io, [&busy, io_free] {
    busy.set_value();
    io_free.wait();
  });
  busy.get_future().wait();
  rpc::StreamChunk chunk;
  chunk.session_id = "s1";
  runtime->send(env(chunk));
  ASSERT_TRUE(store_->append("s1", "app.note", "{}", std::nullopt));
  read_may_go.set_value();
  // Time for a drain that did not wait for the frame to hand both events over.
  std::this_thread::sleep_for(100ms);
  io_may_go.set_value();
  auto seen = outbound_until("device-1", [](const Envelope& e) { return event_with_seq(e, 2); });
  auto is_frame = [](const Envelope& e) {
    return std::holds_alternative<rpc::StreamChunk>(*e.body);
  };
  const auto frame = std::find_if(seen.begin(), seen.end(), is_frame);
  ASSERT_NE(frame, seen.end());
  EXPECT_TRUE(std::any_of(std::next(frame), seen.end(),
                          [](const Envelope& e) { return event_with_seq(e, 2); }));
}

// A frame sent after the notice of a stored transcript item (the one its content belongs to)
// reaches the device after that item, however long the drain's read of it takes, and before an
// item stored after the frame.
TEST_F(RelayTest, AFrameAfterAnItemsNoticeGoesBetweenThatItemAndTheNext) {
  start_relay();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(flaky->mutex);
    return !flaky->reads.empty();
  }));
  std::promise<void> read_may_go;
  auto read_held = flaky->held.get_future();
  {
    std::lock_guard lock(flaky->mutex);
    flaky->hold_next = read_may_go.get_future().share();
  }
  const std::string item = R"({"id":"m1","kind":"message","status":"running"})";
  store_and_notify("harness.item", item);
  read_held.wait();
  rpc::StreamChunk chunk;
  chunk.session_id = "s1";
  chunk.stream_id = "m1";
  runtime->send(env(chunk));
  store_and_notify("harness.item", R"({"id":"m1","kind":"message","status":"completed"})");
  read_may_go.set_value();
  auto seen = outbound_until("device-1", [](const Envelope& e) { return event_with_seq(e, 2); });
  std::vector<std::string> order;
  for (const auto& envelope : seen) {
    if (const auto* event = std::get_if<rpc::Event>(&*envelope.body)) {
      order.push_back("event " + std::to_string(event->seq));
    } else if (std::holds_alternative<rpc::StreamChunk>(*envelope.body)) {
      order.push_back("frame");
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"event 1", "frame", "event 2"}));
}

// The hand-over on the storing thread: the item and the frame held behind it reach the device
// while the drainer's read of the item is still waiting for the store, and a read that comes
// later hands nothing over twice.
TEST_F(RelayTest, AStoredItemHandedOverByItsStoringThreadGoesOutBeforeTheDrainersRead) {
  auto hand_over = start_relay_with_hand_over();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(flaky->mutex);
    return !flaky->reads.empty();
  }));
  std::promise<void> read_may_go;
  std::future<void> read_held;
  hold_next_read(read_may_go, read_held);
  store_and_notify("harness.item", R"({"id":"m1","kind":"message","status":"running"})");
  read_held.wait();  // the drainer's read, as behind another commit
  rpc::StreamChunk chunk;
  chunk.session_id = "s1";
  chunk.stream_id = "m1";
  runtime->send(env(chunk));
  hand_over();
  auto is_frame = [](const Envelope& e) {
    return e.body && std::holds_alternative<rpc::StreamChunk>(*e.body);
  };
  auto early = outbound_until("device-1", is_frame);
  read_may_go.set_value();
  store_and_notify("harness.item", R"({"id":"m1","kind":"message","status":"completed"})");
  auto late = outbound_until("device-1", [](const Envelope& e) { return event_with_seq(e, 2); });

  std::vector<std::string> order;
  for (const auto* part : {&early, &late}) {
    for (const auto& envelope : *part) {
      if (const auto* event = std::get_if<rpc::Event>(&*envelope.body)) {
        order.push_back("event " + std::to_string(event->seq));
      } else if (is_frame(envelope)) {
        order.push_back("frame");
      }
    }
    order.push_back("|");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"event 1", "frame", "|", "event 2", "|"}));
}

// A frame broadcast before the notice that the relay has not handled yet belongs before the
// event: the storing thread's hand-over then leaves the event to the drainer, which hands the
// frame over first.
TEST_F(RelayTest, TheStoringThreadLeavesTheEventBehindAFrameTheRelayIsStillToHandle) {
  auto hand_over = start_relay_with_hand_over();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(flaky->mutex);
    return !flaky->reads.empty();
  }));
  // The relay's thread is kept busy: the frame and the notice wait in the broadcast.
  std::promise<void> busy, io_may_go;
  auto io_free = io_may_go.get_future().share();
  boost::asio::post(io, [&busy, io_free] {
    busy.set_value();
    io_free.wait();
  });
  busy.get_future().wait();
  rpc::StreamChunk chunk;
  chunk.session_id = "s1";
  runtime->send(env(chunk));
  store_and_notify("app.note", "{}");
  hand_over();
  io_may_go.set_value();
  auto seen = outbound_until("device-1", [](const Envelope& e) { return event_with_seq(e, 1); });
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::holds_alternative<rpc::StreamChunk>(*seen.front().body));
  EXPECT_EQ(seqs(seen), (std::vector<std::uint64_t>{1}));
}

TEST_F(RelayTest, ALongLogArrivesWindowByWindowOnceAndInOrder) {
  expect_long_log_whole(false);
}

TEST_F(RelayTest, ALongLogArrivesWholeWhenAWindowsReadFails) {
  expect_long_log_whole(true);
}

// The relay's task ends only once the work it left on its executors (a pause's cancel queued
// for the drainer, say) has let the relay go: whoever awaited the task (the agent's shutdown)
// finds nothing of the relay still holding the hub. Both executors are run by hand here, so the
// queued work waits exactly as long as the test says.
TEST_F(RelayTest, NothingOfTheRelayOutlivesItsTask) {
  boost::asio::io_context relay_io;
  boost::asio::io_context drains;
  auto run_ready = [](boost::asio::io_context& context) {
    const auto ran = context.poll();
    context.restart();
    return ran;
  };
  auto settle = [&] {
    while (run_ready(relay_io) + run_ready(drains) > 0) {
    }
  };
  const auto session_hub = coordinator->hub();
  const auto before = session_hub.use_count();
  std::optional<long> held_at_end;
  boost::asio::co_spawn(relay_io,
                        relay_session_events(flaky, session_hub, "s1", runtime->subscribe(),
                                             std::make_shared<SessionDelivery>(0),
                                             drains.get_executor(), settings.relay),
                        [&](std::exception_ptr) { held_at_end = session_hub.use_count(); });
  settle();  // the first drain, to its end
  ASSERT_FALSE(held_at_end);
  EXPECT_EQ(session_hub.use_count(), before + 1);
  runtime.reset();  // the broadcast closes: the relay ends
  while (run_ready(relay_io) > 0) {
  }
  EXPECT_FALSE(held_at_end) << "the task ended while work of the relay still waited";
  settle();
  ASSERT_TRUE(held_at_end);
  EXPECT_EQ(*held_at_end, before);
}

// The summary follows the transcript items the relay hands on.
TEST_F(RelayTest, SummaryTransitionsArePublished) {
  start_relay();
  using S = rpc::SessionStatus;
  struct Step {
    std::string item;
    S status;
    std::optional<std::string> active_turn;
    bool pending;
  };
  const std::vector<Step> steps = {
      {item("t1", "turn", "running"), S::Running, "t1", false},
      {item("a1", "approval", "pending"), S::AwaitingInput, "t1", true},
      {item("a1", "approval", "completed"), S::Running, "t1", false},
      {item("n1", "notice", "failed"), S::Error, "t1", false},
      {item("q1", "question", "completed"), S::Running, "t1", false},
      {item("t1", "turn", "completed"), S::Idle, std::nullopt, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.item);
    store_and_notify("harness.item", step.item);
    std::optional<rpc::SessionSummary> summary;
    outbound_until("device-1", [&](const Envelope& envelope) {
      const auto* changed = std::get_if<rpc::SessionSummaryChanged>(&*envelope.body);
      if (changed && changed->summary) summary = changed->summary;
      return changed != nullptr;
    });
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->status, step.status);
    EXPECT_EQ(summary->active_turn_id, step.active_turn);
    EXPECT_EQ(summary->pending_interaction.has_value(), step.pending);
  }
}

}  // namespace
}  // namespace orbivel_agent::coordinator::testing
