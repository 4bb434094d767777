// The transcript projection: versions, folds, activity left running by ended turns, and the
// rebuild from the log.
#include <gtest/gtest.h>

#include "store/projection.hpp"
#include "store_fixture.hpp"

namespace orbivel_agent::store::testing {
namespace {

// Exact payload expected for the version that closes c1. It is the folded state: id and kind come
// from the running version, while the new status and body.stopReason are laid over it. The test
// compares whole strings, so the alphabetical key order (body, id, kind, status) is part of the
// expectation.
constexpr const char* kClosedCommand =
    R"({"body":{"stopReason":"The owning turn ended before this item finished."},)"
    R"("id":"c1","kind":"command","status":"cancelled"})";

// Runs in memory with the session row s1 already in place. Items without that row would still be
// projected, but the attention and session deletion tests need it.
class ProjectionTest : public StoreTest {
 protected:
  // The base constructor has opened the store by the time create_session uses it.
  ProjectionTest() : StoreTest(Where::memory) { create_session("s1"); }

  std::optional<std::string> status(sqlite::Sql sql) { return text(sql); }
};

// Seqs count every event of the session, so the notice x takes 2 and m1 holds 1 and 3. The item
// row therefore reads "1 3 reply completed": first_seq stays at 1 while last_seq, kind and status
// follow the newest version.
TEST_F(ProjectionTest, TheLatestVersionWinsAndTheFirstSeqStays) {
  item("s1", R"({"id":"m1","kind":"message","status":"running","body":{"text":"a","n":1}})");
  item("s1", R"({"id":"x","kind":"notice","status":"completed"})");
  item("s1", R"({"id":"m1","kind":"reply","status":"completed","body":{"text":"b"}})");
  EXPECT_EQ(text("SELECT first_seq || ' ' || last_seq || ' ' || kind || ' ' || status "
                 "FROM transcript_items WHERE item_id = 'm1'"),
            "1 3 reply completed");
  // The stored version is the folded state: body members the new version lacks are kept.
  EXPECT_EQ(text("SELECT CAST(payload AS TEXT) FROM transcript_versions WHERE seq = 3"),
            R"({"body":{"n":1,"text":"b"},"id":"m1","kind":"reply","status":"completed"})");
  // transcript_items keeps one row per item, while transcript_versions keeps one per event of that
  // item, here seqs 1 and 3.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_versions WHERE item_id = 'm1'"), 2);

  // A version without kind or status projects them as "unknown".
  item("s1", R"({"id":"u","status":7})");
  // The status 7 is a number, not a string, and is treated like the missing kind instead of
  // failing the append.
  EXPECT_EQ(text("SELECT kind || '/' || status FROM transcript_items WHERE item_id = 'u'"),
            "unknown/unknown");
}

// Recording must be idempotent. Both events were projected when they were appended, so handing
// them in again covers an equal seq (2) and an older one (1); if the older one were applied, the
// status would fall back to running.
TEST_F(ProjectionTest, ReplayedOrOlderVersionsChangeNothing) {
  Event first = item("s1", R"({"id":"m1","kind":"message","status":"running"})");
  Event second = item("s1", R"({"id":"m1","kind":"message","status":"completed"})");
  // The lock is held to the end of the test, so the check below prepares its query on the locked
  // connection instead of going through a fixture helper, which would lock again.
  auto locked = store->lock();
  for (const Event& again : {second, first}) {
    ASSERT_TRUE(history::record_item(locked.connection(), again).has_value());
  }
  auto statement = locked.connection().prepare(
      "SELECT COUNT(*), MAX(last_seq), MAX(status) FROM transcript_items");
  auto row = statement->single();
  EXPECT_EQ(row->i64(0).value(), 1);
  // The two appends took seqs 1 and 2, and the replay of seq 1 must not pull last_seq back.
  EXPECT_EQ(row->i64(1).value(), 2);
  EXPECT_EQ(row->text(2).value(), "completed");
}

// Each payload misses a usable id in its own way: not JSON, not an object, an empty id, a number
// as id, no id. The append still succeeds, because the log accepts what the projection skips.
TEST_F(ProjectionTest, PayloadsWithoutAnItemIdAreNotProjected) {
  for (const char* json : {"not json", "[1]", R"({"id":""})", R"({"id":3})", R"({"kind":"x"})"}) {
    item("s1", json);
  }
  // This payload has a valid id, so it is the event kind, which is not harness.item, that keeps it
  // out of the projection.
  store->append("s1", "app.event", R"({"id":"a"})", std::nullopt).value();
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_items"), 0);
  // Five harness.item events and one app.event: all six are in the log although none was
  // projected.
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 6);
}

// The payloads name no turn, so an item's owner follows from its place in the log. Activity that
// arrives running after its turn ended gets a closing status derived from the turn: completed or
// cancelled gives cancelled, failed gives failed.
TEST_F(ProjectionTest, ActivityProjectedAfterItsTurnEndedIsClosed) {
  item("s1", R"({"id":"t1","kind":"turn","status":"running"})");
  item("s1", R"({"id":"t1","kind":"turn","status":"completed"})");
  item("s1", R"({"id":"late","kind":"tool","status":"running"})");
  EXPECT_EQ(status("SELECT status FROM transcript_items WHERE item_id = 'late'"), "cancelled");

  // t2 has no running version at all; its first event already ends it, and it still becomes the
  // owner of what follows.
  item("s1", R"({"id":"t2","kind":"turn","status":"failed"})");
  item("s1", R"({"id":"later","kind":"reasoning","status":"running"})");
  EXPECT_EQ(status("SELECT status FROM transcript_items WHERE item_id = 'later'"), "failed");

  // Without an ended owning turn the item stays running; other kinds are never changed.
  item("s1", R"({"id":"t3","kind":"turn","status":"running"})");
  // t3 is running, so this item may stay running even though t1 and t2 have ended. It is closed
  // below, when t3 is cancelled.
  item("s1", R"({"id":"live","kind":"file_change","status":"running"})");
  EXPECT_EQ(status("SELECT status FROM transcript_items WHERE item_id = 'live'"), "running");
  item("s1", R"({"id":"t3","kind":"turn","status":"cancelled"})");
  EXPECT_EQ(status("SELECT status FROM transcript_items WHERE item_id = 'live'"), "cancelled");
  // The latest turn has ended here too, but a message is not activity and keeps the status it came
  // with.
  item("s1", R"({"id":"msg","kind":"message","status":"running"})");
  EXPECT_EQ(status("SELECT status FROM transcript_items WHERE item_id = 'msg'"), "running");
}

// The five appends take seqs 1 to 5, the turn's end being 5. The append of that end also writes
// one closing event for each item still running, c1 at 6 and c2 at 7, in the order in which they
// started. The tool named done had already completed and gets none.
TEST_F(ProjectionTest, ATurnThatEndsClosesItsRunningActivityWithEvents) {
  item("s1", R"({"id":"t1","kind":"turn","status":"running"})");
  item("s1", R"({"id":"c1","kind":"command","status":"running"})");
  item("s1", R"({"id":"c2","kind":"command","status":"running"})");
  item("s1", R"({"id":"done","kind":"tool","status":"completed"})");
  item("s1", R"({"id":"t1","kind":"turn","status":"completed"})");

  // Reading after seq 5 leaves just the closing events. They are real log entries, so a reader
  // that follows the log sees the items close without querying the projection.
  auto events = store->events_after("s1", 5).value();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].seq, 6u);
  EXPECT_EQ(events[0].event_id, "s1:6");
  EXPECT_EQ(events[0].kind, "harness.item");
  // No client command caused the closing event, so it carries no command id.
  EXPECT_FALSE(events[0].command_id.has_value());
  EXPECT_EQ(events[0].payload, kClosedCommand);
  EXPECT_EQ(events[1].seq, 7u);
  EXPECT_NE(events[1].payload.find(R"("id":"c2")"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_items WHERE status = 'running'"), 0);
  EXPECT_EQ(text("SELECT status FROM transcript_items WHERE item_id = 'c2'"), "cancelled");
  // The closing versions are attention-neutral; the turn's own end raised the mark.
  EXPECT_EQ(store->session_attention("s1").value()->latest_attention_seq, 5u);
}

// 300 open items need more than one pass of 128: two full ones and a last one of 44. A loop that
// stopped after the first pass would leave 172 items running.
TEST_F(ProjectionTest, AFailedTurnClosesWithFailedInPassesOf128) {
  item("s1", R"({"id":"t1","kind":"turn","status":"running"})");
  for (int i = 0; i < 300; ++i) {
    item("s1", R"({"id":"c)" + std::to_string(i) + R"(","kind":"command","status":"running"})");
  }
  item("s1", R"({"id":"t1","kind":"turn","status":"failed"})");
  // The log holds 302 events from the test (two for the turn, 300 commands) and then one closing
  // event per command, which makes 602.
  EXPECT_EQ(store->latest_cursor("s1").value(), 302u + 300u);
  // The 300 commands and the turn itself.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_items WHERE status = 'failed'"), 301);
  // Payloads are stored as blobs, hence the cast. The pattern has no wildcard at its end, which
  // works because status is the last key in the stored key order. The bound on seq leaves out the
  // turn's own failed event at 302.
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE seq > 302 AND CAST(payload AS TEXT) "
                  "LIKE '%\"status\":\"failed\"}'"),
            300);
}

// Both sessions hold an item with the same id m, so the last check shows that the removal goes by
// session and not by item id alone.
TEST_F(ProjectionTest, DeletingTheSessionRowRemovesItsProjectionAndAttention) {
  create_session("s2");
  item("s1", R"({"id":"m","kind":"message","status":"completed"})");
  item("s2", R"({"id":"m","kind":"message","status":"completed"})");
  // Raw SQL, with no store function involved: the schema itself has to remove the dependent rows.
  exec("DELETE FROM session_meta WHERE session_id = 's1'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_items WHERE session_id = 's1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_versions WHERE session_id = 's1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_attention WHERE session_id = 's1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_items WHERE session_id = 's2'"), 1);
}

// The rebuild at opening, on a file.
class RebuildTest : public StoreTest {};

// The log is seqs 1 to 4 plus the closing event of c1 at 5, which gives five versions. The rebuild
// must fold them again to the same result and must not append a second closing event.
TEST_F(RebuildTest, AnIncompleteProjectionIsRebuiltFromTheLog) {
  create_session("s1");
  item("s1", R"({"id":"t1","kind":"turn","status":"running"})");
  item("s1", R"({"id":"c1","kind":"command","status":"running","body":{"a":1}})");
  item("s1", R"({"id":"c1","kind":"command","status":"running","body":{"b":2}})");
  item("s1", R"({"id":"t1","kind":"turn","status":"completed"})");
  // The payload is part of the fingerprint, so a rebuild that lost a folded body member (a, b or
  // the stopReason of c1) would be noticed.
  const auto before = text(
      "SELECT group_concat(item_id || last_seq || status || "
      "CAST(payload AS TEXT), '|') FROM transcript_items");
  const auto versions = count("SELECT COUNT(*) FROM transcript_versions");
  // Without its version row the projection counts as incomplete. The stored versions are
  // overwritten with a junk byte instead of deleted, so the test can tell rows that were written
  // anew from rows that were merely kept.
  exec(
      "DELETE FROM transcript_projection_version; DELETE FROM transcript_items;"
      "UPDATE transcript_versions SET payload = X'00'");
  // The old handle is released first; the rebuild happens while the file is being opened.
  store.reset();
  auto reopened = open();
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  // The fixture's query helpers read through this member, so the reopened store takes the old
  // one's place.
  store.emplace(std::move(*reopened));
  EXPECT_EQ(text("SELECT group_concat(item_id || last_seq || status || "
                 "CAST(payload AS TEXT), '|') FROM transcript_items"),
            before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_versions"), versions);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_versions WHERE payload = X'00'"), 0);
  EXPECT_EQ(count("SELECT version FROM transcript_projection_version"), 1);
}

// The rebuild must be all or nothing: if one log row cannot be read, the old projection stays, the
// version row stays absent, and the next opening tries again.
TEST_F(RebuildTest, AFailedRebuildLeavesTheProjectionAndIsTriedAgain) {
  create_session("s1");
  item("s1", R"({"id":"m","kind":"message","status":"completed"})");
  // An event row whose payload was stored as text cannot be read back: the rebuild fails.
  exec(
      "DELETE FROM transcript_projection_version;"
      "INSERT INTO events VALUES ('s1', 2, 's1:2', 'harness.item', NULL, '{}')");
  store.reset();
  auto failed = open();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message,
            "invalid column type TEXT at index: 2, name: payload (expected BLOB)");
  {
    // No store could be opened, so the file is inspected through a bare connection, which does not
    // run the rebuild. The block closes it before the next opening.
    auto raw = sqlite::Connection::open(database());
    // The row of m survives, although the rebuild failed halfway through the log.
    EXPECT_EQ(raw->prepare("SELECT COUNT(*) FROM transcript_items")->single()->i64(0).value(), 1);
    // A version row written in spite of the failure would make the next opening skip the rebuild.
    EXPECT_EQ(raw->prepare("SELECT COUNT(*) FROM transcript_projection_version")
                  ->single()
                  ->i64(0)
                  .value(),
              0);
    // As a blob the payload can be read again. It has no item id, so the rebuild passes over it
    // like any other event that is not projected.
    ASSERT_TRUE(raw->execute("UPDATE events SET payload = CAST(payload AS BLOB)").has_value());
  }
  auto reopened = open();
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
}

}  // namespace
}  // namespace orbivel_agent::store::testing
