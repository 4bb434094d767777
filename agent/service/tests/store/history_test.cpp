// History reads over a session of 30 turns: page budgets, control items, cursors, refusals,
// the history form of events and detail chunks.
#include <gtest/gtest.h>

#include "agent_protocol_core/history/records.hpp"
#include "store_fixture.hpp"
#include "support/json/parse.hpp"

namespace orbivel_agent::store::testing {
namespace {

using agent_protocol_core::history::DetailRequest;
using agent_protocol_core::history::HistoryCursor;
using agent_protocol_core::history::HistoryPage;
using agent_protocol_core::history::HistoryRequest;

// Needs an item with a string "id": both lookups are dereferenced at once.
std::string id_of(const agent_protocol_core::history::HistoryItem& item) {
  return *item.item.find("id")->if_string();
}

// The constructor logs four events for each of turns 1 to 29 (turn running, user message, agent
// message, turn completed) and three for turn 30, 119 in all. The completed event reuses the
// turn's id, so a full turn is three items, not four.
class HistoryTest : public StoreTest {
 protected:
  HistoryTest() : StoreTest(Where::memory) {
    create_session("s1");
    // Turns 1..29 completed, each with a user and an agent message; turn 30 still running,
    // waiting on an approval.
    for (int turn = 1; turn <= 30; ++turn) {
      const std::string n = std::to_string(turn);
      // Keeps the sequence number of each turn's opening event under "t1" to "t30"; the tests
      // build and check page boundaries with it.
      first_seq["t" + n] =
          item("s1", R"({"id":"t)" + n + R"(","kind":"turn","status":"running"})").seq;
      item("s1",
           R"({"id":"u)" + n +
               R"(","kind":"message","status":"completed","body":{"role":"user","text":"q"}})");
      // Leaves turn 30 without an agent message and without its completed event, so it stays
      // running.
      if (turn == 30) break;
      item("s1",
           R"({"id":"a)" + n + R"(","kind":"message","status":"completed","body":{"text":"r"}})");
      item("s1", R"({"id":"t)" + n + R"(","kind":"turn","status":"completed"})");
    }
    item("s1", R"({"id":"ap","kind":"approval","status":"pending","body":{"title":"run ls"}})");
  }

  // A refused page fails the test and comes back as an empty HistoryPage, so later checks on it
  // fail too instead of reading a missing value. Without a cursor this is the newest page.
  HistoryPage page(std::optional<HistoryCursor> cursor = std::nullopt) {
    auto result = store->history_page(HistoryRequest{"s1", std::move(cursor)});
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
    return result ? *result : HistoryPage{};
  }

  std::map<std::string, std::uint64_t> first_seq;
};

TEST_F(HistoryTest, TheFirstPageReachesBackTenTurnsWithTheControlItems) {
  HistoryPage first = page();
  EXPECT_EQ(first.session_id, "s1");
  EXPECT_EQ(first.snapshot_seq, store->latest_cursor("s1").value());
  // Turns 21 to 29 give three items each, and turn 30 gives its turn, its user message and the
  // approval: 27 + 3 = 30.
  ASSERT_EQ(first.items.size(), 9u * 3 + 3);
  EXPECT_EQ(id_of(first.items.front()), "t21");
  EXPECT_EQ(id_of(first.items.back()), "ap");
  // Items are ordered by when they first appeared, strictly rising. A turn completed after its
  // messages still stands before them.
  for (std::size_t i = 1; i < first.items.size(); ++i) {
    EXPECT_LT(first.items[i - 1].first_seq, first.items[i].first_seq);
  }
  // The unfinished state is repeated here although both entries are also in items: the running
  // turn and the approval it waits on.
  ASSERT_EQ(first.control_items.size(), 2u);
  EXPECT_EQ(id_of(first.control_items[0]), "t30");
  EXPECT_EQ(id_of(first.control_items[1]), "ap");
  ASSERT_TRUE(first.before.has_value());
  // The cursor holds the snapshot and the first sequence number already shown. That bound is
  // exclusive, so the older page ends with a20, just before t21.
  EXPECT_EQ(*first.before, (HistoryCursor{"s1", first.snapshot_seq, first_seq["t21"]}));

  // The older page takes up to 20 turns, without control items, and is the last one.
  HistoryPage older = page(first.before);
  ASSERT_EQ(older.items.size(), 20u * 3);
  EXPECT_EQ(id_of(older.items.front()), "t1");
  EXPECT_EQ(id_of(older.items.back()), "a20");
  EXPECT_TRUE(older.control_items.empty());
  EXPECT_FALSE(older.before.has_value());
}

TEST_F(HistoryTest, ACursorPageShowsItsSnapshotAndIgnoresLaterItems) {
  HistoryPage first = page();
  // Changes t30 and adds an item after the snapshot was taken; the cursor page has to show
  // neither.
  item("s1", R"({"id":"t30","kind":"turn","status":"completed"})");
  item("s1", R"({"id":"new","kind":"message","status":"completed"})");
  // The events of turn 30 follow one another: t30 at its first number, u30 one later, the approval
  // two later. With the exclusive bound at +2 the approval drops out and u30 comes last.
  HistoryPage again = page(HistoryCursor{"s1", first.snapshot_seq, first_seq["t30"] + 2});
  ASSERT_FALSE(again.items.empty());
  EXPECT_EQ(id_of(again.items.back()), "u30");
  // t30 is shown in its version of the snapshot: still running.
  EXPECT_EQ(*again.items[again.items.size() - 2].item.find("status")->if_string(), "running");
}

TEST_F(HistoryTest, CursorsOfAnotherSessionOrBeyondTheLogAreRefused) {
  const std::uint64_t latest = store->latest_cursor("s1").value();
  // Three ways to be invalid: another session's cursor, a bound of 0, and a snapshot one past the
  // end of the log.
  for (const HistoryCursor& bad : {HistoryCursor{"s2", latest, 5}, HistoryCursor{"s1", latest, 0},
                                   HistoryCursor{"s1", latest + 1, 5}}) {
    auto refused = store->history_page(HistoryRequest{"s1", bad});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "invalid history cursor");
  }
  // A bound of 1 is the lowest valid one. Nothing lies before it, so the page is empty and not
  // refused.
  EXPECT_TRUE(store->history_page(HistoryRequest{"s1", HistoryCursor{"s1", latest, 1}})
                  .value()
                  .items.empty());
  // An unknown session is no error either: it gives an empty page with snapshot 0.
  auto empty = store->history_page(HistoryRequest{"none", std::nullopt});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->snapshot_seq, 0u);
  EXPECT_TRUE(empty->items.empty());
}

TEST_F(HistoryTest, PendingStateOverTheBudgetFailsThePage) {
  // Pending approvals are shown whole, so their size counts fully against the page.
  const std::string big(1048100, 'x');
  item("s1", R"({"id":"huge","kind":"approval","status":"pending","body":{"t":")" + big + "\"}}");
  // The whole page fails; the approval is neither shortened nor left out, which would hide
  // something the session is waiting for.
  auto refused = store->history_page(HistoryRequest{"s1", std::nullopt});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "pending session state exceeds history page budget");
}

TEST_F(HistoryTest, ALargeItemIsPreviewedAndReadInDetailChunks) {
  std::string text;
  for (int i = 0; text.size() < 100000; ++i) text += "line " + std::to_string(i) + "\n";
  Event big = item(
      "s1", R"({"id":"big","kind":"message","status":"completed","body":{"text":")" + [&] {
        std::string escaped;
        // A raw newline is not allowed inside a JSON string. The generated lines hold nothing else
        // that needs escaping.
        for (char c : text) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
        return escaped;
      }() + "\"}}");
  auto shown = store->history_event(big);
  ASSERT_TRUE(shown.has_value()) << shown.error().message;
  auto payload = support::json::parse(shown->payload).value();
  EXPECT_EQ(*payload.find("historyDetailAvailable")->if_bool(), true);
  // This event is the item's first, so the item's first sequence number is the event's own.
  EXPECT_EQ(*payload.find("historyFirstSeq")->if_u64(), big.seq);
  EXPECT_LT(shown->payload.size(), 40000u);

  std::string read;
  std::optional<std::uint64_t> offset = 0;
  int chunks = 0;
  while (offset) {
    // The sequence number pins the version being read, so that the chunks of one loop belong
    // together. The loop ends when a chunk carries no next offset.
    auto chunk = store->history_detail(DetailRequest{"s1", "big", big.seq, *offset});
    ASSERT_TRUE(chunk.has_value()) << chunk.error().message;
    EXPECT_EQ(chunk->offset, *offset);
    read += chunk->text;
    offset = chunk->next_offset;
    ++chunks;
  }
  // Compared as a bool so that a mismatch prints two sizes and not two texts of 100,000 bytes.
  EXPECT_TRUE(read == text) << read.size() << " bytes read of " << text.size();
  EXPECT_EQ(chunks, 4);
  // Before the item existed there is no version to read.
  EXPECT_FALSE(store->history_detail(DetailRequest{"s1", "big", big.seq - 1, 0}).has_value());
}

TEST_F(HistoryTest, TheHistoryFormOfEventsThatWereNeverProjectedIsAnError) {
  Event other;
  other.session_id = "s1";
  other.seq = 3;
  other.kind = "app.event";
  other.payload = "{\"small\":true}";
  // An event of another kind passes through unchanged, without a lookup.
  EXPECT_EQ(store->history_event(other).value(), other);

  Event unknown = other;
  unknown.kind = "harness.item";
  // Well-formed, but no item with this id was ever stored for the session, so the lookup finds no
  // row.
  unknown.payload = R"({"id":"never","kind":"message"})";
  auto missing = store->history_event(unknown);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "query returned no rows");
  unknown.payload = "not json";
  EXPECT_FALSE(store->history_event(unknown).has_value());
}

TEST_F(HistoryTest, AStoredVersionThatDoesNotParseFailsThePage) {
  // X'7B' is a BLOB holding a single "{", so the value has the wrong type as well as incomplete
  // JSON. u29 lies within the newest ten turns, which puts it on the first page.
  exec("UPDATE transcript_versions SET payload = X'7B' WHERE item_id = 'u29'");
  auto failed = store->history_page(HistoryRequest{"s1", std::nullopt});
  ASSERT_FALSE(failed.has_value());
  // rfind with position 0 can match only at the start, which makes this a prefix test; the rest of
  // the message is left open.
  EXPECT_EQ(failed.error().message.rfind("conversion error from type BLOB at index: 2", 0), 0u)
      << failed.error().message;
}

}  // namespace
}  // namespace orbivel_agent::store::testing
