// Attention marks and read marks, from events recorded at chosen times.
#include <gtest/gtest.h>

#include "store/events.hpp"
#include "store_fixture.hpp"

namespace orbivel_agent::store::testing {
namespace {

// Every test starts with an in-memory store holding session "s1", updated at 100. Expected marks
// are written in the order last activity time, latest attention seq, read seq.
class AttentionTest : public StoreTest {
 protected:
  AttentionTest() : StoreTest(Where::memory) { create_session("s1", 100); }

  // Stores one item event and its bookkeeping at `now`, as an append does.
  void record(std::string json, std::int64_t now, std::string_view kind = "harness.item") {
    // One lock covers both calls, so the event and its marks go through the same connection with
    // nothing in between.
    auto locked = store->lock();
    // The store picks the seq, so the nth call for "s1" in a test stores seq n. The expected
    // attention values rely on this.
    auto event = events::insert_next(locked.connection(), "s1", kind, std::move(json), {});
    ASSERT_TRUE(event.has_value()) << event.error().message;
    auto recorded = events::record_event_attention(locked.connection(), *event, now);
    ASSERT_TRUE(recorded.has_value()) << recorded.error().message;
  }

  SessionAttention marks() { return store->session_attention("s1").value().value(); }
  // The marks do not carry the turn id, so it is read from the table.
  std::optional<std::string> activity_turn() {
    return text("SELECT activity_turn_id FROM session_attention WHERE session_id = 's1'");
  }
};

TEST_F(AttentionTest, ASessionRowStartsAtItsUpdateTime) {
  EXPECT_EQ(marks(), (SessionAttention{100, 0, 0}));
  EXPECT_FALSE(store->session_attention("none").value().has_value());
}

TEST_F(AttentionTest, ARunningTurnCountsAsActivityOncePerTurn) {
  record(R"({"id":"t1","kind":"turn","status":"running"})", 200);
  EXPECT_EQ(marks(), (SessionAttention{200, 0, 0}));
  EXPECT_EQ(activity_turn(), "t1");
  // The stored turn id is still "t1", so a second running event for that turn leaves the time at
  // 200 even though its body changed. Only another turn id moves it.
  record(R"({"id":"t1","kind":"turn","status":"running","body":{"x":1}})", 300);
  EXPECT_EQ(marks().last_activity_at, 200u);
  record(R"({"id":"t2","kind":"turn","status":"running"})", 400);
  EXPECT_EQ(marks().last_activity_at, 400u);
  EXPECT_EQ(activity_turn(), "t2");
}

TEST_F(AttentionTest, EndedTurnsRaiseAttentionAndClearTheActiveTurn) {
  exec(
      "INSERT INTO harness_sessions (session_id, adapter_id, workspace, active_turn_id, "
      "updated_at) VALUES ('s1', 'codex', '/w', 't1', 0)");
  // This is seq 1, so attention becomes 1. The session's active turn is "t1" and must survive the
  // end of another turn.
  record(R"({"id":"t2","kind":"turn","status":"completed"})", 200);  // not the active one
  EXPECT_EQ(marks(), (SessionAttention{200, 1, 0}));
  EXPECT_EQ(text("SELECT active_turn_id FROM harness_sessions"), "t1");
  // A failed turn raises attention just as a completed one does, here to seq 2.
  record(R"({"id":"t1","kind":"turn","status":"failed"})", 300);
  EXPECT_EQ(marks(), (SessionAttention{300, 2, 0}));
  EXPECT_EQ(text("SELECT active_turn_id FROM harness_sessions"), std::nullopt);

  exec("UPDATE harness_sessions SET active_turn_id = 't3'");
  // This event is seq 3, yet attention stays at 2: a cancelled turn moves the activity time and
  // frees the active turn, but does not ask for attention.
  record(R"({"id":"t3","kind":"turn","status":"cancelled"})", 400);
  EXPECT_EQ(marks(), (SessionAttention{400, 2, 0}));  // activity only
  EXPECT_EQ(text("SELECT active_turn_id FROM harness_sessions"), std::nullopt);
}

TEST_F(AttentionTest, WhatCountsAndWhatDoesNot) {
  // The cases run in order on one session, so the expected marks build up and a case's seq is its
  // place in the table. The pending question is third and gives attention 3; the failed notice is
  // fourth and gives 4. Cases must not be reordered without new numbers.
  const struct {
    const char* json;
    std::int64_t now;
    std::uint64_t activity;  // expected marks after the event
    std::uint64_t attention;
  } cases[] = {
      {R"({"id":"a1","kind":"approval","status":"pending"})", 200, 200, 1},
      {R"({"id":"a1","kind":"approval","status":"approved"})", 300, 200, 1},  // settled
      {R"({"id":"q1","kind":"question","status":"pending"})", 400, 400, 3},
      {R"({"id":"n1","kind":"notice","status":"failed"})", 500, 500, 4},
      {R"({"id":"n2","kind":"notice","status":"completed"})", 600, 500, 4},
      {R"({"id":"m1","kind":"message","status":"completed","body":{"role":"user"}})", 700, 700, 4},
      {R"({"id":"m2","kind":"message","body":{"role":"assistant"}})", 800, 700, 4},
      {R"({"id":"m3","kind":"message","status":"completed","body":"user"})", 900, 700, 4},
      {R"({"id":"t9","kind":"Turn","status":"completed"})", 1000, 700, 4},  // exact texts only
      {R"(not json)", 1100, 700, 4},
      {R"({"id":"t8","kind":"turn","status":"completed"})", 50, 700, 11},  // an older time
  };
  // The two marks move separately. The last case has time 50, older than 700, so activity stays,
  // while its seq 11 still becomes the latest attention. Text that is not JSON changes nothing and
  // is not an error.
  for (const auto& c : cases) {
    record(c.json, c.now);
    EXPECT_EQ(marks().last_activity_at, c.activity) << c.json;
    EXPECT_EQ(marks().latest_attention_seq, c.attention) << c.json;
  }
  // The same JSON would count under "harness.item"; the event kind alone rules it out, although it
  // takes seq 12.
  record(R"({"id":"q1","kind":"question","status":"pending"})", 2000, "app.event");
  EXPECT_EQ(marks(), (SessionAttention{700, 11, 0}));
}

TEST_F(AttentionTest, AFirstCountedEventCreatesTheRowOfASessionWithoutOne) {
  {
    auto locked = store->lock();
    // Neither "other" nor "quiet" has an attention row yet. The pending approval creates one from
    // its own time and seq, 50 and 1, while an uncounted event must not leave an empty row behind.
    auto event = events::insert_next(locked.connection(), "other", "harness.item",
                                     R"({"id":"a","kind":"approval","status":"pending"})", {});
    ASSERT_TRUE(events::record_event_attention(locked.connection(), *event, 50).has_value());
    auto uncounted = events::insert_next(locked.connection(), "quiet", "app.event", "{}", {});
    ASSERT_TRUE(events::record_event_attention(locked.connection(), *uncounted, 50).has_value());
  }
  EXPECT_EQ(store->session_attention("other").value(), (SessionAttention{50, 1, 0}));
  EXPECT_FALSE(store->session_attention("quiet").value().has_value());
}

TEST_F(AttentionTest, ReadMarksMoveForwardUpToTheLatestAttention) {
  // Five events about one item count separately, because attention follows the event seq and not
  // the item id.
  for (int i = 0; i < 5; ++i) record(R"({"id":"x","kind":"notice","status":"failed"})", 200);
  EXPECT_EQ(marks().latest_attention_seq, 5u);
  // The result holds the new read mark only when it moved. A seq past the latest attention is
  // refused outright and not cut down to 5.
  EXPECT_EQ(store->mark_session_read("s1", 6).value(), std::nullopt);  // beyond the latest
  EXPECT_EQ(store->mark_session_read("s1", 3).value(), std::optional<std::uint64_t>(3));
  EXPECT_EQ(store->mark_session_read("s1", 3).value(), std::nullopt);  // not ahead
  EXPECT_EQ(store->mark_session_read("s1", 2).value(), std::nullopt);
  EXPECT_EQ(store->mark_session_read("s1", 5).value(), std::optional<std::uint64_t>(5));
  EXPECT_EQ(marks(), (SessionAttention{200, 5, 5}));
  // A session without a row is answered like a mark that did not move, not with an error.
  EXPECT_EQ(store->mark_session_read("none", 1).value(), std::nullopt);
}

}  // namespace
}  // namespace orbivel_agent::store::testing
