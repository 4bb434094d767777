/*
 * Drives GrammarTracker, which follows the turns and items of each scope and reports events that
 * come in an impossible order. Events pass through a small wrapper that owns one tracker and turns
 * each answer into a line of text, with "-" for no complaint. State builds up from call to call,
 * so the order of the lines within a test matters. The later tests fill the tracker's bounded sets
 * and look at what it has forgotten, since dropping an old identifier changes the answer to later
 * events.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "adapter_protocol/grammar.hpp"

namespace adapter_protocol::grammar {
namespace {

using Kind = GrammarEvent::Kind;

// Feeds one scope and renders each answer as the harness's diagnostic line, or "-".
class Feed {
 public:
  explicit Feed(GrammarLimits limits = {}) : tracker_(limits) {}
  std::string operator()(Kind kind, std::string id, std::string_view scope = "s") {
    auto v = tracker_.observe(scope, GrammarEvent{kind, std::move(id)});
    return v ? diagnostic_line(*v) : "-";
  }
  // As the harness reports an item notification: opened, then settled when terminal.
  std::string item(std::string id, bool terminal) {
    // The settle is sent only if the opening drew no complaint, so the first diagnostic is the one
    // returned.
    std::string r = (*this)(Kind::ItemOpened, id);
    if (r == "-" && terminal) r = (*this)(Kind::ItemSettled, id);
    return r;
  }
  GrammarTracker& tracker() { return tracker_; }

 private:
  GrammarTracker tracker_;
};

TEST(Grammar, Turns) {
  Feed feed;
  EXPECT_EQ(feed(Kind::TurnStarted, "t1"), "-");
  EXPECT_EQ(feed(Kind::TurnStarted, "t1"),
            "harness grammar: turn/starts-once (turn t1 already open)");
  EXPECT_EQ(feed(Kind::TurnSettled, "t1"), "-");
  EXPECT_EQ(feed(Kind::TurnSettled, "t1"),
            "harness grammar: turn/settles-once (turn t1 already settled)");
  // A settled turn is remembered, so starting it again is told apart from starting one that is
  // still open.
  EXPECT_EQ(feed(Kind::TurnStarted, "t1"),
            "harness grammar: turn/starts-once (turn t1 already completed)");
  // The refused settle leaves no record: the second try still reads "never started", not "already
  // settled".
  EXPECT_EQ(feed(Kind::TurnSettled, "t7"), "harness grammar: turn/known (turn t7 never started)");
  EXPECT_EQ(feed(Kind::TurnSettled, "t7"), "harness grammar: turn/known (turn t7 never started)");
}

TEST(Grammar, Items) {
  Feed feed;
  EXPECT_EQ(feed(Kind::ItemDelta, "i1"),
            "harness grammar: item/opens-before-delta (delta for unopened item i1)");
  EXPECT_EQ(feed.item("i1", false), "-");
  EXPECT_EQ(feed(Kind::ItemDelta, "i1"), "-");
  // This opens i1 while it is still open, which is accepted, unlike a second start of an open
  // turn.
  EXPECT_EQ(feed.item("i1", true), "-");
  EXPECT_EQ(feed(Kind::ItemDelta, "i1"),
            "harness grammar: item/opens-before-delta (delta for unopened item i1)");
  // A repeated terminal notification re-opens the item first.
  EXPECT_EQ(feed.item("i1", true), "-");
  // Sent without the opening that item() puts first, so the settle counts as a repeat.
  EXPECT_EQ(feed(Kind::ItemSettled, "i1"),
            "harness grammar: item/settles-once (item i1 already settled)");
}

TEST(Grammar, SettledItemsAreForgottenOldestFirst) {
  Feed feed;
  // Items may settle without having been opened, unlike turns. The 513th settle pushes out the
  // oldest entry, i0, so 512 are kept.
  for (int i = 0; i < 513; ++i) ASSERT_EQ(feed(Kind::ItemSettled, "i" + std::to_string(i)), "-");
  // Accepted as if new, because i0 was dropped; the most recent one, i512, is still known.
  EXPECT_EQ(feed(Kind::ItemSettled, "i0"), "-");
  EXPECT_EQ(feed(Kind::ItemSettled, "i512"),
            "harness grammar: item/settles-once (item i512 already settled)");
}

TEST(Grammar, EvictingAnOlderSettleForgetsAnItemThatSettledAgain) {
  Feed feed;
  EXPECT_EQ(feed.item("a", true), "-");
  EXPECT_EQ(feed.item("a", true), "-");  // two queue entries for "a"
  for (int i = 0; i < 511; ++i) ASSERT_EQ(feed(Kind::ItemSettled, "x" + std::to_string(i)), "-");
  // 513 entries: the oldest "a" goes, and with it "a" from the settled set.
  EXPECT_EQ(feed(Kind::ItemSettled, "a"), "-");
}

TEST(Grammar, ScopesAreIndependent) {
  Feed feed;
  EXPECT_EQ(feed(Kind::TurnStarted, "t", "one"), "-");
  EXPECT_EQ(feed(Kind::TurnStarted, "t", "two"), "-");
  EXPECT_EQ(feed(Kind::TurnSettled, "t", "one"), "-");
  // The settle in scope "one" must not close the turn of the same name in "two".
  EXPECT_EQ(feed(Kind::TurnStarted, "t", "two"),
            "harness grammar: turn/starts-once (turn t already open)");
  EXPECT_EQ(feed(Kind::ItemOpened, "i", "one"), "-");
  EXPECT_EQ(feed(Kind::ItemDelta, "i", "two"),
            "harness grammar: item/opens-before-delta (delta for unopened item i)");
}

TEST(Grammar, AdapterIdentifiersCannotGrowTheSetsWithoutBound) {
  GrammarLimits limits;
  limits.open_items = 3;
  limits.open_turns = 2;
  limits.settled_turns = 2;
  Feed feed(limits);
  // Opening d, the fourth item with room for three, drops a without any diagnostic. The loss shows
  // only when a delta for a arrives.
  for (std::string id : {"a", "b", "c", "d"}) ASSERT_EQ(feed(Kind::ItemOpened, id), "-");
  EXPECT_EQ(feed(Kind::ItemDelta, "a"),
            "harness grammar: item/opens-before-delta (delta for unopened item a)");
  EXPECT_EQ(feed(Kind::ItemDelta, "d"), "-");
  for (std::string id : {"t1", "t2", "t3"}) ASSERT_EQ(feed(Kind::TurnStarted, id), "-");
  // t3 pushed out t1, the oldest of three with room for two, so its settle looks like that of an
  // unknown turn.
  EXPECT_EQ(feed(Kind::TurnSettled, "t1"), "harness grammar: turn/known (turn t1 never started)");
  for (std::string id : {"t2", "t3"}) ASSERT_EQ(feed(Kind::TurnSettled, id), "-");
  ASSERT_EQ(feed(Kind::TurnStarted, "t4"), "-");
  // t2 and t3 already fill the settled set, so t4 takes the place of t2, the oldest.
  ASSERT_EQ(feed(Kind::TurnSettled, "t4"), "-");
  const ScopeState* s = feed.tracker().scope("s");
  // Stops the test here if the scope is unknown, before the pointer is used below.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->open_items.size(), 3u);
  EXPECT_EQ(s->settled_turns.size(), 2u);
  EXPECT_FALSE(s->settled_turns.contains("t2"));
}

}  // namespace
}  // namespace adapter_protocol::grammar
