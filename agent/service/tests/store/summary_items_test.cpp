/*
 * Checks the short list of items that summarizes a session, together with two neighbours that read
 * or repair the same projection. Tests append item versions through the log and then compare the
 * list with expected JSON. In the table of cases it holds at most the latest turn, one pending
 * request and one failed notice, chosen and ordered by their seqs.
 */
#include "store/summary_items.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_fixture.hpp"
#include "support/json/write.hpp"

namespace orbivel_agent::store {
namespace {

class SummaryItemsTest : public testing::StoreTest {
 protected:
  // The summary list as compact JSON, so a case reads as one line.
  std::string summary(std::string_view session = "s1") {
    auto items = session_summary_items(*store, session);
    EXPECT_TRUE(items.has_value()) << items.error().message;
    if (!items) return "";
    return support::json::to_text(support::json::Value(support::json::Array(*items)));
  }

  void add(const char* id, const char* kind, const char* status) {
    // The strings are pasted in without escaping, so they must not contain quotes or backslashes.
    item("s1", std::string(R"({"id":")") + id + R"(","kind":")" + kind + R"(","status":")" +
                   status + R"("})");
  }
};

// Seqs decide each case. The latest turn is the one with the highest first seq: t1 at 1 and 3
// loses to t2 at 2. Pending items count while that turn runs and if they came after its start;
// they are then ordered by last seq, so a1 at 2 precedes t1 last seen at 3. A failed notice counts
// if it follows the turn's last event, or if there is no turn.
TEST_F(SummaryItemsTest, Ordering) {
  struct Step {
    const char* id;
    const char* kind;
    const char* status;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* expected;
  } cases[] = {
      {"no items", {}, "[]"},
      {"completed turn, later failed notice",
       {{"t1", "turn", "running"}, {"t1", "turn", "completed"}, {"n1", "notice", "failed"}},
       R"([{"id":"t1","kind":"turn","status":"completed"},)"
       R"({"id":"n1","kind":"notice","status":"failed"}])"},
      {"notice before the turn's last event",
       {{"t1", "turn", "running"}, {"n1", "notice", "failed"}, {"t1", "turn", "completed"}},
       R"([{"id":"t1","kind":"turn","status":"completed"}])"},
      {"running turn, two pending approvals: the later one, after the turn",
       {{"t1", "turn", "running"}, {"a1", "approval", "pending"}, {"a2", "approval", "pending"}},
       R"([{"id":"t1","kind":"turn","status":"running"},)"
       R"({"id":"a2","kind":"approval","status":"pending"}])"},
      {"pending approval before the turn's latest version comes first",
       {{"t1", "turn", "running"}, {"a1", "approval", "pending"}, {"t1", "turn", "running"}},
       R"([{"id":"a1","kind":"approval","status":"pending"},)"
       R"({"id":"t1","kind":"turn","status":"running"}])"},
      {"no pending item once the turn ended",
       {{"t1", "turn", "running"}, {"a1", "approval", "pending"}, {"t1", "turn", "failed"}},
       R"([{"id":"t1","kind":"turn","status":"failed"}])"},
      {"question from before the latest turn",
       {{"q1", "question", "pending"}, {"t1", "turn", "running"}},
       R"([{"id":"t1","kind":"turn","status":"running"}])"},
      {"latest turn by first event",
       {{"t1", "turn", "running"}, {"t2", "turn", "running"}, {"t1", "turn", "completed"}},
       R"([{"id":"t2","kind":"turn","status":"running"}])"},
      {"only a failed notice",
       {{"n1", "notice", "failed"}, {"n2", "notice", "completed"}},
       R"([{"id":"n1","kind":"notice","status":"failed"}])"},
  };
  for (const Case& c : cases) {
    // Cases share one store, so a turn left over from the previous case would otherwise become
    // part of the next one.
    exec("DELETE FROM events; DELETE FROM transcript_items; DELETE FROM transcript_versions");
    for (const Step& step : c.steps) add(step.id, step.kind, step.status);
    // The name tells which case failed, as the loop continues after a mismatch.
    EXPECT_EQ(summary(), c.expected) << c.name;
  }
}

// a2 is an approval but no longer pending, and q1 is pending but a question, so a1 alone remains.
// No turn is needed for it to be found.
TEST_F(SummaryItemsTest, PendingApprovalsAreReadAsItems) {
  add("a1", "approval", "pending");
  add("a2", "approval", "completed");
  add("q1", "question", "pending");
  auto pending = pending_approval_items(*store, "s1");
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].id, "a1");
  EXPECT_EQ((*pending)[0].status, adapter_protocol::item::ItemStatus::pending);

  // Kind and status have columns of their own, so the row is still selected and the damage shows
  // when its payload is parsed. It is cast to a blob to get past the strict column reader. One bad
  // payload fails the whole call.
  exec("UPDATE transcript_items SET payload = CAST('{oops' AS BLOB) WHERE item_id = 'a1'");
  pending = pending_approval_items(*store, "s1");
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error().message, "key must be a string at line 1 column 2");
}

// Appending the turn's end would have closed the tool at once. Changing the projected row by hand
// skips that step and leaves the state the repair is for: an ended turn with a running tool.
TEST_F(SummaryItemsTest, RepairClosesEndedActivityOnce) {
  add("t1", "turn", "running");
  add("tool1", "tool", "running");
  // A restart left the tool running while its turn failed.
  exec("UPDATE transcript_items SET status = 'failed' WHERE item_id = 't1'");
  ASSERT_TRUE(repair_ended_activity(*store, "s1").has_value());
  // Two events from the test and one closing event from the repair, which takes its status,
  // failed, from the turn.
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 3);
  EXPECT_EQ(text("SELECT CAST(payload AS TEXT) FROM events WHERE seq = 3"),
            R"({"body":{"stopReason":"The owning turn ended before this item finished."},)"
            R"("id":"tool1","kind":"tool","status":"failed"})");
  EXPECT_EQ(text("SELECT status FROM transcript_items WHERE item_id = 'tool1'"), "failed");
  ASSERT_TRUE(repair_ended_activity(*store, "s1").has_value());
  // The tool is closed by now, so a second repair finds nothing to do and the log does not grow.
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 3);
  ASSERT_TRUE(repair_ended_activity(*store, "nobody").has_value());
}

}  // namespace
}  // namespace orbivel_agent::store
