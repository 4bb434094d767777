// The commands a session serves itself and the catch-up of a session subscription.
#include "agent_protocol_core/history/records.hpp"
#include "agent_protocol_core/multi/hub/registry.hpp"
#include "agent_protocol_core/multi/hub/testing/memory_event_store.hpp"
#include "hub_fixture.hpp"

namespace agent_protocol_core::multi::hub::testing {
namespace {

// Drives one SessionState for session "s", taken from a registry that shares a MemoryEventStore
// with the test. Tests write events through the state or straight into the store, then check
// acknowledgements, catch-up replies and the store's cursor against each other. Because the store
// is shared, a test can also inject failures or trash the session underneath the state. The later
// tests need no fixture: they build their own store to stage a race, or check error text and
// registry sharing.
class SessionStateTest : public ::testing::Test {
 protected:
  // For calls that must succeed. On an error it records a test failure and returns a default
  // outcome, so the test carries on without reading a missing value. Tests that expect an error
  // call append_event directly.
  CommandOutcome run(std::string_view device, rpc::Command command) {
    auto r = state->append_event(device, std::move(command));
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : CommandOutcome{};
  }
  CommandOutcome acknowledge(std::string_view device, const rpc::Command& command) {
    auto r = state->acknowledge(device, command);
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : CommandOutcome{};
  }
  // resume can answer with a delta or a history snapshot; this helper accepts the delta alone. The
  // condition is repeated in the return because EXPECT does not stop the function, and std::get
  // would throw on the other alternative.
  rpc::Delta delta(std::optional<std::uint64_t> cursor) {
    auto r = state->resume(cursor);
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(r && r->body && std::holds_alternative<rpc::Delta>(*r->body));
    return r && r->body && std::holds_alternative<rpc::Delta>(*r->body)
               ? std::get<rpc::Delta>(*r->body)
               : rpc::Delta{};
  }
  // A run of '1' characters is a valid JSON number, so the default payload is 11 and its length is
  // exact. A failing ASSERT leaves this helper, not the calling test.
  void append_events(int n, std::size_t payload_bytes = 2) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(store->append("s", "app.event", std::string(payload_bytes, '1'), std::nullopt));
    }
  }

  // Declaration order matters: registry is initialised from store, and state from registry.
  std::shared_ptr<MemoryEventStore> store = std::make_shared<MemoryEventStore>();
  SessionRegistry registry{store};
  std::shared_ptr<SessionState> state = registry.state("s");
};

TEST_F(SessionStateTest, AppendIsIdempotentPerDeviceAndCommandId) {
  auto first = run("dev-a", command_body("s", "event.append", "c1", "{\"a\":1}"));
  EXPECT_TRUE(first.changed);
  ASSERT_EQ(first.events.size(), 1u);
  EXPECT_EQ(first.events[0].kind, "app.event");
  EXPECT_EQ(first.ack, (rpc::CommandAck{"c1", rpc::ReplyStatus::Accepted, std::nullopt, "s"}));

  // Same key, different payload: the first event comes back and {"a":2} is not stored.
  auto again = run("dev-a", command_body("s", "event.append", "c1", "{\"a\":2}"));
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(again.events, first.events);
  EXPECT_EQ(again.ack, first.ack);
  EXPECT_TRUE(run("dev-b", command_body("s", "event.append", "c1")).changed);
  // Three calls, two events: the replay added none, and c1 from dev-b counted as a new key.
  EXPECT_EQ(store->latest_cursor("s").value(), 2u);
}

TEST_F(SessionStateTest, TheKeyDoesNotIncludeTheMethod) {
  auto claim = acknowledge("dev-a", command_body("s", "session.claim_control", "c1"));
  EXPECT_EQ(claim.ack.status, rpc::ReplyStatus::Accepted);
  EXPECT_TRUE(claim.events.empty());
  // The lookup itself succeeds; it is the inner optional that is empty.
  EXPECT_FALSE(store->command_outcome("s", "dev-a", "c1").value().has_value());
  // Control commands record nothing, so the key is still free for an append...
  auto appended = run("dev-a", command_body("s", "event.append", "c1"));
  EXPECT_TRUE(appended.changed);
  // ...and once it holds an outcome, every command of the library replays it.
  const CommandOutcome replays[] = {
      acknowledge("dev-a", command_body("s", "session.claim_control", "c1")),
      acknowledge("dev-a", command_body("s", "session.release_control", "c1")),
      run("dev-a", command_body("s", "event.append", "c1"))};
  for (const auto& replay : replays) {
    EXPECT_EQ(replay.ack.status, rpc::ReplyStatus::Accepted);
    EXPECT_EQ(replay.events, appended.events);
    EXPECT_FALSE(replay.changed);
  }
}

TEST_F(SessionStateTest, RefusalsAreAcknowledgementsAndStoreFailuresAreErrors) {
  // Armed before the empty id is tried: that call still gets an acknowledgement, so the id is
  // checked without depending on this read. The next call, with a real id, does reach it and
  // fails.
  store->fail("command_events", "boom");
  auto empty = run("dev-a", command_body("s", "event.append", ""));
  EXPECT_EQ(empty.ack.status, rpc::ReplyStatus::Invalid);
  EXPECT_EQ(empty.ack.error->code, "protocol.empty_command_id");
  auto failed = state->append_event("dev-a", command_body("s", "event.append", "c1"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "boom");
  store->heal();

  // Unlike the empty id, a trashed session comes back as an error and not as an acknowledgement
  // with a refusing status.
  store->set_trashed("s", true);
  auto trashed = state->append_event("dev-a", command_body("s", "event.append", "c3"));
  ASSERT_FALSE(trashed.has_value());
  EXPECT_EQ(trashed.error().message, "session is in Trash");
}

TEST_F(SessionStateTest, ADeltaCarriesAtMost200EventsAndTheLatestCursor) {
  append_events(260);
  auto d = delta(10);
  // The cursor is the latest in the store, not the last event sent. Events 11 to 210 are delivered
  // here, so 50 remain and a client must continue from 210, not from 260.
  EXPECT_EQ(d.cursor, 260u);
  ASSERT_EQ(d.events.size(), 200u);
  EXPECT_EQ(d.events.front().seq, 11u);
  EXPECT_EQ(d.events.back().seq, 210u);
  // A cursor equal to the latest is still valid and gives an empty delta; one past it would give a
  // history page.
  auto at_latest = delta(260);
  EXPECT_EQ(at_latest.cursor, 260u);
  EXPECT_TRUE(at_latest.events.empty());
}

TEST_F(SessionStateTest, ADeltaStopsBeforeTheEventThatCrossesTheBudget) {
  // 32 events of 32768 + 256 bytes are 1,056,768 bytes: the 32nd does not fit.
  append_events(40, 32768);
  // Events 2 to 40 are candidates. By the sizes above, 31 of them come to 1,023,744 bytes and fit,
  // so the byte budget cuts the list well before the 200-event limit.
  auto d = delta(1);
  EXPECT_EQ(d.cursor, 40u);
  EXPECT_EQ(d.events.size(), 31u);
}

TEST_F(SessionStateTest, AnOversizeFirstEventIsStillDelivered) {
  // A pending approval is never cut down, so its history form can exceed the whole budget.
  std::string body(1'100'000, 'a');
  // Event 1 allows a cursor above zero, since zero would give a history page. The small event 3
  // shows that delivery stops after the oversize one.
  ASSERT_TRUE(store->append("s", "app.event", "{}", std::nullopt));
  ASSERT_TRUE(store->append(
      "s", "harness.item",
      R"({"id":"ap","kind":"approval","status":"pending","body":{"text":")" + body + R"("}})",
      std::nullopt));
  ASSERT_TRUE(store->append("s", "app.event", "{}", std::nullopt));
  auto d = delta(1);
  EXPECT_EQ(d.cursor, 3u);
  ASSERT_EQ(d.events.size(), 1u);  // alone over budget: sent alone
  EXPECT_EQ(d.events[0].seq, 2u);
  EXPECT_GT(d.events[0].payload.size(), kResumeBudgetBytes);
  // The client resumes from it and moves on.
  auto next = delta(2);
  ASSERT_EQ(next.events.size(), 1u);
  EXPECT_EQ(next.events[0].seq, 3u);
}

TEST_F(SessionStateTest, NoCursorZeroOrAFutureCursorGiveTheFirstHistoryPage) {
  // An empty session is no error: it yields a page without items, at sequence 0.
  auto empty = state->resume(0);
  ASSERT_TRUE(empty.has_value());
  auto page = history::read_history_page(std::get<rpc::HistorySnapshot>(*empty->body).page);
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->items.empty());
  EXPECT_EQ(page->snapshot_seq, 0u);

  ASSERT_TRUE(store->append("s", "harness.item", R"({"id":"m","kind":"message","status":"done"})",
                            std::nullopt));
  // One event is stored, so cursor 2 lies beyond the log and is treated like having no cursor.
  for (auto cursor : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0),
                      std::optional<std::uint64_t>(2)}) {
    auto r = state->resume(cursor);
    ASSERT_TRUE(r.has_value());
    auto snapshot = std::get<rpc::HistorySnapshot>(*r->body);
    EXPECT_EQ(history::read_history_page(snapshot.page)->items.size(), 1u);
  }
}

TEST_F(SessionStateTest, ACatchUpFailureIsReturned) {
  append_events(3);
  // Cursor 1 takes the delta path, which converts events with history_event. Cursor 0 below takes
  // the page path, so that one needs history_page to fail.
  store->fail("history_event", "boom");
  EXPECT_FALSE(state->resume(1).has_value());
  store->fail("history_page", "boom");
  EXPECT_FALSE(state->resume(0).has_value());
}

// Another call with the same key was applied between this call's replay check and its append.
class RacedStore : public MemoryEventStore {
 public:
  // The first call reports the key as free whatever the store holds; later calls tell the truth.
  // That puts the caller exactly between a stale check and the append.
  StoreResult<std::vector<Event>> command_events(std::string_view session_id,
                                                 std::string_view device_id,
                                                 std::string_view command_id) override {
    if (!raced_) {
      raced_ = true;
      return std::vector<Event>{};
    }
    return MemoryEventStore::command_events(session_id, device_id, command_id);
  }

 private:
  bool raced_ = false;
};

TEST(SessionStateRaceTest, AnAppendThatLostTheRaceIsAnsweredAsAReplay) {
  auto store = std::make_shared<RacedStore>();
  // Applied directly, before the state exists. The state's first check then misses it, the append
  // finds the key taken, and the answer must carry this event while the cursor stays at 1.
  auto winner = store->apply_event_command("s", "dev-a", "c1", "app.event", "{}");
  ASSERT_TRUE(winner.has_value());
  SessionState state("s", store);
  auto outcome = state.append_event("dev-a", command_body("s", "event.append", "c1"));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->changed);
  EXPECT_EQ(outcome->ack.status, rpc::ReplyStatus::Accepted);
  EXPECT_EQ(outcome->events, std::vector<Event>{std::get<Event>(*winner)});
  EXPECT_EQ(store->latest_cursor("s").value(), 1u);
}

TEST(StoreErrorTest, DisplayAndDebugForms) {
  StoreError e = store_io("disk \"full\"\n");
  EXPECT_EQ(display(e), "store io: disk \"full\"\n");
  // The debug form wraps the message in quotes and escapes its quotes and newline; the display
  // form above leaves them raw.
  EXPECT_EQ(debug(e), "Io(\"disk \\\"full\\\"\\n\")");
}

TEST(SessionRegistryTest, OneSharedStatePerSessionUntilRemoved) {
  SessionRegistry registry{std::make_shared<MemoryEventStore>()};
  auto a = registry.state("s");
  EXPECT_EQ(registry.state("s"), a);
  EXPECT_NE(registry.state("t"), a);
  registry.remove("s");
  // Since a still owns the old state, its address cannot be reused, so unequal pointers prove that
  // a new state was made.
  EXPECT_NE(registry.state("s"), a);
  EXPECT_EQ(a->session_id(), "s");  // the old holder keeps its state
}

}  // namespace
}  // namespace agent_protocol_core::multi::hub::testing
