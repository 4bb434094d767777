// Summary rules: defaults, visibility, lifecycle error and role, wire form, the item fold.
#include "agent_protocol_core/multi/hub/summary.hpp"
#include "agent_protocol_core/multi/hub/registry.hpp"
#include "agent_protocol_core/multi/hub/summary_change.hpp"
#include "agent_protocol_core/multi/hub/testing/memory_event_store.hpp"
#include "support/json/parse.hpp"

#include <gtest/gtest.h>

namespace agent_protocol_core::multi::hub::testing {
namespace {

namespace rpc = agent_protocol_contracts::rpc;

// Checks the summary rules on SummaryMeta values built by hand, from their defaults to the changes
// that items, attention and client actions make to them. Time is passed in as a plain number, so
// expiry can be tested to the second without a clock. A store and registry are needed just for the
// projection test, because the latest sequence number is read from the store and not kept in the
// meta.
TEST(SummaryMetaTest, StartsIdleAndEmpty) {
  SummaryMeta meta("W", "fake", "T");
  EXPECT_EQ(meta.status, SummaryStatus::Idle);
  EXPECT_FALSE(meta.active_turn_id || meta.pending_interaction || meta.trashed_at ||
               meta.purge_after);
  // The counters are unsigned, so short of wraparound a zero sum means that all three are zero.
  EXPECT_EQ(meta.last_activity_at + meta.latest_attention_seq + meta.last_read_seq, 0u);
  std::string w = "W";
  // The constructor takes an lvalue string, a temporary and a literal alike, with equal results.
  EXPECT_EQ(SummaryMeta(w, std::string("fake"), "T"), meta);
}

TEST(SummaryRulesTest, VisibilityLifecycleErrorAndRole) {
  const std::uint64_t now = 1000;
  SummaryMeta live("W", "h", "t");
  SummaryMeta trashed = live;
  trashed.trashed_at = 900;
  trashed.purge_after = 1001;
  SummaryMeta expired = trashed;
  // The limit is inclusive: at now = 1000 a purge_after of 1000 has expired, while 1001 has a
  // second left. Read at 999, this same meta counts as merely trashed.
  expired.purge_after = 1000;

  // An empty workspace list sets no limit, whereas a list without "W" hides the session. The flag
  // admits trashed sessions but not expired ones.
  EXPECT_TRUE(is_visible(live, ListFilter{}, now));
  EXPECT_TRUE(is_visible(live, ListFilter{{"X", "W"}, false}, now));
  EXPECT_FALSE(is_visible(live, ListFilter{{"X"}, false}, now));
  EXPECT_FALSE(is_visible(trashed, ListFilter{}, now));
  EXPECT_TRUE(is_visible(trashed, ListFilter{{}, true}, now));
  EXPECT_FALSE(is_visible(expired, ListFilter{{}, true}, now));

  EXPECT_FALSE(lifecycle_error(live, now).has_value());
  EXPECT_EQ(lifecycle_error(trashed, now)->code, "session.trashed");
  EXPECT_EQ(lifecycle_error(trashed, now)->message, "session is in Trash and is read-only");
  EXPECT_EQ(lifecycle_error(trashed, now)->class_, rpc::ErrorClass::Product);
  EXPECT_EQ(lifecycle_error(expired, now)->code, "session.expired");
  EXPECT_EQ(lifecycle_error(expired, now)->message, "session retention has expired");
  EXPECT_EQ(lifecycle_error(expired, now - 1)->code, "session.trashed");
  // The role follows from the lifecycle error: no error gives controller, and the trashed error
  // gives viewer.
  EXPECT_EQ(role_for(lifecycle_error(live, now)), "controller");
  EXPECT_EQ(role_for(lifecycle_error(trashed, now)), "viewer");
}

TEST(SummaryProjectionTest, WireFormAndAFailedCursorRead) {
  auto store = std::make_shared<MemoryEventStore>();
  SessionRegistry registry{store};
  ASSERT_TRUE(store->append("s", "app.event", "{}", std::nullopt));
  SummaryMeta meta("W", "h", "t");
  meta.status = SummaryStatus::AwaitingInput;
  meta.pending_interaction = PendingInteractionMeta{"approval", "ap1"};
  auto projected = summary::project(registry, "s", meta, "controller");
  EXPECT_EQ(projected.latest_seq, 1u);
  auto wire = wire_summary(projected);
  EXPECT_EQ(wire.status, rpc::SessionStatus::AwaitingInput);
  // Pins the number as well as the name, so reordering the enum fails here.
  EXPECT_EQ(static_cast<int>(wire.status), 3);
  EXPECT_EQ(wire.pending_interaction, (rpc::PendingInteraction{"approval", "ap1"}));
  EXPECT_FALSE(wire.trashed_at.has_value());
  EXPECT_FALSE(wire.purge_after.has_value());
  EXPECT_EQ(wire.role, "controller");
  EXPECT_EQ(wire.session_id, "s");

  // A failed cursor read does not fail the projection: latest_seq falls back to 0, though the
  // store holds one event.
  store->fail("latest_cursor", "boom");
  EXPECT_EQ(summary::project(registry, "s", meta, "viewer").latest_seq, 0u);
}

TEST(ApplyItemToMetaTest, TheFoldTable) {
  // One row is an item, the state before it and the state expected after. turn_before means that
  // "t0" was the active turn.
  struct Case {
    const char* item;
    SummaryStatus before;
    bool turn_before;
    SummaryStatus status;
    std::optional<std::string> turn;
    bool pending;
  };
  const std::optional<std::string> t0 = "t0";
  // The rows show what an item may touch. A finished turn clears the active turn and the open
  // interaction, while a failed notice sets Error and leaves both. An answered question returns
  // AwaitingInput to Running because t0 is active, and a denied approval without a turn goes to
  // Idle; a status of Error survives an answer. A kind that is not a string changes nothing.
  const Case cases[] = {
      {R"({"kind":"turn","status":"running","id":"t1"})", SummaryStatus::Idle, false,
       SummaryStatus::Running, "t1", true},
      {R"({"kind":"turn","status":"completed","id":"t0"})", SummaryStatus::Running, true,
       SummaryStatus::Idle, std::nullopt, false},
      {R"({"kind":"turn","status":"cancelled"})", SummaryStatus::Running, true, SummaryStatus::Idle,
       std::nullopt, false},
      {R"({"kind":"turn","status":"failed"})", SummaryStatus::Running, true, SummaryStatus::Error,
       std::nullopt, false},
      {R"({"kind":"notice","status":"failed"})", SummaryStatus::Running, true, SummaryStatus::Error,
       t0, true},
      {R"({"kind":"approval","status":"pending","id":"a1"})", SummaryStatus::Running, true,
       SummaryStatus::AwaitingInput, t0, true},
      {R"({"kind":"question","status":"answered"})", SummaryStatus::AwaitingInput, true,
       SummaryStatus::Running, t0, false},
      {R"({"kind":"question","status":"answered"})", SummaryStatus::Error, false,
       SummaryStatus::Error, std::nullopt, false},
      {R"({"kind":"approval","status":"denied"})", SummaryStatus::AwaitingInput, false,
       SummaryStatus::Idle, std::nullopt, false},
      {R"({"kind":"message","status":"running"})", SummaryStatus::Running, true,
       SummaryStatus::Running, t0, true},
      {R"({"kind":7,"status":"running"})", SummaryStatus::Idle, false, SummaryStatus::Idle,
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    SummaryMeta meta("W", "h", "t");
    meta.status = c.before;
    if (c.turn_before) meta.active_turn_id = "t0";
    // Each row starts with an interaction open, so a false pending shows that the item closed it.
    meta.pending_interaction = PendingInteractionMeta{"approval", "old"};
    // No attention is passed, which keeps these results down to the item alone.
    apply_item_to_meta(meta, support::json::parse(c.item).value(), std::nullopt);
    EXPECT_EQ(meta.status, c.status);
    EXPECT_EQ(meta.active_turn_id, c.turn);
    EXPECT_EQ(meta.pending_interaction.has_value(), c.pending);
  }
}

TEST(ApplyItemToMetaTest, AttentionIsCopiedAndReadOnlyRises) {
  SummaryMeta meta("W", "h", "t");
  meta.last_read_seq = 9;
  // A null item leaves attention as the sole input. Its values are activity 50, attention 7 and
  // read 4; the first two are copied, but 4 is below the current 9, so the read mark stays.
  apply_item_to_meta(meta, support::json::Value(), SessionAttention{50, 7, 4});
  EXPECT_EQ(meta.last_activity_at, 50u);
  EXPECT_EQ(meta.latest_attention_seq, 7u);
  EXPECT_EQ(meta.last_read_seq, 9u);
  // MarkRead follows the same rule: 3 is ignored and 12 raises the mark, so a late or repeated
  // message cannot make read events unread.
  apply_change(meta, MarkRead{3});
  EXPECT_EQ(meta.last_read_seq, 9u);
  apply_change(meta, MarkRead{12});
  EXPECT_EQ(meta.last_read_seq, 12u);
  apply_change(meta, Rename{"new"});
  apply_change(meta, SwitchHarness{"other"});
  EXPECT_EQ(meta.title, "new");
  EXPECT_EQ(meta.harness, "other");
}

}  // namespace
}  // namespace agent_protocol_core::multi::hub::testing
