/*
 * Exercises the life of a session's row: saving, creating with a recorded command outcome,
 * finalizing, renaming and loading. Creation and renaming store an outcome under a pair of ids
 * such as d1 and r1; finalizing overwrites it, and a repeated rename is answered from it. Trash
 * and purge come in as obstacles, since a trashed session refuses changes and a purged id cannot
 * be created again. Most tests call the store functions and then read the tables with raw SQL, so
 * that side effects and rollbacks show as well.
 */
#include "store/session_rows.hpp"

#include <gtest/gtest.h>

#include "store/harness_sessions.hpp"
#include "store/trash.hpp"
#include "store_fixture.hpp"

namespace orbivel_agent::store {
namespace {

class SessionRowsTest : public testing::StoreTest {
 protected:
  // A missing row and a failed read both come back as nullopt, but the failed read also fails the
  // test, so comparing with nullopt really does mean that the row is absent.
  std::optional<SessionMetaRow> row(std::string_view session = "s1") {
    auto read = get_session_meta_row(*store, session);
    EXPECT_TRUE(read.has_value()) << read.error().message;
    return read ? *read : std::nullopt;
  }

  // The outcome goes under d0, apart from the d1 pairs the tests use themselves. A failed ASSERT
  // leaves this helper alone; the calling test goes on.
  void trash(std::string_view session) {
    auto trashed = trash_session(*store, session, 1000, 2'592'000, "d0", "trash", "ok");
    ASSERT_TRUE(trashed.has_value());
  }
};

// Saving is an upsert for the row but a one-time insert for the permissions: the first save seeds
// mode ask at revision 0, later ones must leave the user's choice alone.
TEST_F(SessionRowsTest, SaveWritesTheRowAndSeedsItsPolicyOnce) {
  ASSERT_TRUE(save_session_meta(*store, "s1", "w1", "codex", "First").has_value());
  EXPECT_EQ(row(), (SessionMetaRow{"s1", "w1", "codex", "First"}));
  EXPECT_EQ(*get_session_meta(*store, "s1"), (SessionMeta{"w1", "codex", "First"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_permissions WHERE session_id = 's1' AND "
                  "requested_mode = 'ask' AND revision = 0"),
            1);
  // The attention row is seeded from updated_at, in milliseconds.
  EXPECT_GT(count("SELECT last_activity_at FROM session_attention WHERE session_id = 's1'"),
            1'600'000'000'000);

  // Stands for a choice made after the first save. If the second save seeded again, revision 3
  // would be lost.
  exec("UPDATE session_permissions SET requested_mode = 'full_access', revision = 3");
  ASSERT_TRUE(save_session_meta(*store, "s1", "w2", "claude", "Second").has_value());
  EXPECT_EQ(row(), (SessionMetaRow{"s1", "w2", "claude", "Second"}));
  EXPECT_EQ(count("SELECT revision FROM session_permissions WHERE requested_mode = "
                  "'full_access'"),
            3);
  // An unknown session is a successful read with no value, not an error.
  EXPECT_EQ(*get_session_meta(*store, "nobody"), std::nullopt);
}

TEST_F(SessionRowsTest, SaveLeavesTrashStampsAndRefusesTrashedSessions) {
  ASSERT_TRUE(save_session_meta(*store, "s1", "w1", "codex", "First").has_value());
  trash("s1");
  // The refusal must come before the write, which the unchanged title below confirms.
  auto refused = save_session_meta(*store, "s1", "w1", "codex", "Renamed");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "session is in Trash");
  EXPECT_EQ(row()->title, "First");
  ASSERT_TRUE(restore_session(*store, "s1", 1001, "d0", "restore", "ok").has_value());
  exec("UPDATE session_meta SET purge_after = 99");  // trashed_at absent: not in Trash
  ASSERT_TRUE(save_session_meta(*store, "s1", "w1", "codex", "Third").has_value());
  // The save updated the row in place. Replacing the whole row would have cleared purge_after.
  EXPECT_EQ(row()->purge_after, 99);
}

// The trigger makes the second insert of the save fail, which is the one way to see whether the
// first was undone with it.
TEST_F(SessionRowsTest, SaveIsOneTransaction) {
  // The permission seed fails after the row was written: neither may remain.
  exec(
      "CREATE TRIGGER refuse_seed BEFORE INSERT ON session_permissions "
      "BEGIN SELECT RAISE(ABORT, 'seed refused'); END");
  auto saved = save_session_meta(*store, "s1", "w1", "codex", "First");
  ASSERT_FALSE(saved.has_value());
  // The trigger's own message reaches the caller unchanged.
  EXPECT_EQ(saved.error().message, "seed refused");
  EXPECT_EQ(row(), std::nullopt);
  exec("DROP TRIGGER refuse_seed");
  // The same save works once the trigger is gone, so the failed one left neither a partial row nor
  // an open transaction behind.
  ASSERT_TRUE(save_session_meta(*store, "s1", "w1", "codex", "First").has_value());
}

// Creating the same id under a second request succeeds and overwrites the row, and each request
// keeps its own outcome. Unlike save_session_meta, this path seeds no permissions row.
TEST_F(SessionRowsTest, CreationWithOutcome) {
  ASSERT_TRUE(
      insert_session_with_outcome(*store, "s1", "w1", "codex", "A", "d1", "r1", "pending:s1")
          .has_value());
  ASSERT_TRUE(
      insert_session_with_outcome(*store, "s1", "w2", "claude", "B", "d1", "r2", "pending:s1")
          .has_value());
  EXPECT_EQ(row(), (SessionMetaRow{"s1", "w2", "claude", "B"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_permissions"), 0);
  auto outcomes = agent_command_outcomes(*store);
  ASSERT_TRUE(outcomes.has_value());
  EXPECT_EQ(outcomes->size(), 2u);
  // A repeated key replaces the outcome.
  ASSERT_TRUE(
      insert_session_with_outcome(*store, "s1", "w2", "claude", "B", "d1", "r2", "pending:again")
          .has_value());
  EXPECT_EQ(*agent_command_outcome(*store, "d1", "r2"), "pending:again");

  // The last argument decides about the row: with false it stays and just the outcome of r1
  // changes from pending to ok.
  ASSERT_TRUE(finalize_session_create(*store, "s1", "d1", "r1", "ok", false).has_value());
  EXPECT_EQ(*agent_command_outcome(*store, "d1", "r1"), "ok");
  EXPECT_TRUE(row().has_value());
  EXPECT_EQ(*agent_command_outcome(*store, "d1", "missing"), std::nullopt);
}

// With true, finalizing removes the session row, its harness session and its attention row, and
// still records the error as the outcome. The event stays in the log, and no tombstone is written,
// so the id remains free for another attempt.
TEST_F(SessionRowsTest, FailedCreationIsRemovedWithoutTombstone) {
  ASSERT_TRUE(
      insert_session_with_outcome(*store, "s1", "w1", "codex", "A", "d1", "r1", "pending:s1")
          .has_value());
  HarnessSessionRow harness{"s1", "codex", "/p"};
  ASSERT_TRUE(save_harness_session(*store, harness).has_value());
  // Gives the session one log event, so the test can check that the removal leaves the log alone.
  item("s1", R"({"id":"n1","kind":"notice","status":"failed"})");
  ASSERT_TRUE(
      finalize_session_create(*store, "s1", "d1", "r1", "error:adapter missing", true).has_value());
  EXPECT_EQ(row(), std::nullopt);
  EXPECT_EQ(*load_harness_session(*store, "s1"), std::nullopt);
  EXPECT_EQ(*agent_command_outcome(*store, "d1", "r1"), "error:adapter missing");
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE session_id = 's1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM deleted_sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_attention"), 0);

  // An unknown request still commits the removal; the id can be created again.
  ASSERT_TRUE(
      insert_session_with_outcome(*store, "s1", "w1", "codex", "A", "d1", "r2", "pending:s1")
          .has_value());
  // No outcome was ever stored under d9 and r9. That is not an error, and it must not roll back
  // the removal.
  ASSERT_TRUE(finalize_session_create(*store, "s1", "d9", "r9", "x", true).has_value());
  EXPECT_EQ(row(), std::nullopt);
}

// Unlike a failed creation, a purge leaves a tombstone that blocks the id for good. The refused
// creation stores no outcome either, so r1 does not look as if it had been handled.
TEST_F(SessionRowsTest, TombstonedIdIsRefusedForCreation) {
  ASSERT_TRUE(save_session_meta(*store, "s1", "w1", "codex", "A").has_value());
  trash("s1");
  ASSERT_TRUE(purge_session(*store, "s1", 1001, "d0", "purge", "ok").has_value());
  auto refused = insert_session_with_outcome(*store, "s1", "w1", "codex", "A", "d1", "r1", "p");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "session was permanently deleted");
  EXPECT_EQ(row(), std::nullopt);
  EXPECT_EQ(*agent_command_outcome(*store, "d1", "r1"), std::nullopt);
}

// Walks through the results of a rename: applied, replayed, unknown session, and an error for a
// session in Trash.
TEST_F(SessionRowsTest, Rename) {
  ASSERT_TRUE(save_session_meta(*store, "s1", "w1", "codex", "Old").has_value());
  auto renamed = rename_session_with_outcome(*store, "s1", "New", "d1", "r1", "ok");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_TRUE(std::holds_alternative<rename_outcome::Applied>(*renamed));
  // Same ids as before but another title and outcome. The stored outcome "ok" is returned, and
  // neither "Other" nor "ok2" is written.
  renamed = rename_session_with_outcome(*store, "s1", "Other", "d1", "r1", "ok2");
  ASSERT_TRUE(renamed.has_value());
  ASSERT_TRUE(std::holds_alternative<rename_outcome::Replayed>(*renamed));
  EXPECT_EQ(std::get<rename_outcome::Replayed>(*renamed).outcome, "ok");
  EXPECT_EQ(row()->title, "New");

  // Unknown sessions store nothing, so the request can be retried once the session exists.
  renamed = rename_session_with_outcome(*store, "s2", "Two", "d1", "r2", "ok");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_TRUE(std::holds_alternative<rename_outcome::UnknownSession>(*renamed));
  ASSERT_TRUE(save_session_meta(*store, "s2", "w1", "codex", "Untitled").has_value());
  // Applied and not replayed, because the attempt on the unknown session left nothing under r2.
  renamed = rename_session_with_outcome(*store, "s2", "Two", "d1", "r2", "ok");
  EXPECT_TRUE(std::holds_alternative<rename_outcome::Applied>(*renamed));

  // The writability check comes before the replay.
  trash("s1");
  // These ids have a stored outcome and would be a replay, yet the answer is the Trash error.
  renamed = rename_session_with_outcome(*store, "s1", "New", "d1", "r1", "ok");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().message, "session is in Trash");
}

// Trashed sessions are part of the result. One unreadable column fails the whole load instead of
// dropping its row.
TEST_F(SessionRowsTest, LoadsEveryRowStrictly) {
  ASSERT_TRUE(save_session_meta(*store, "s1", "w1", "codex", "A").has_value());
  ASSERT_TRUE(save_session_meta(*store, "s2", "w1", "codex", "B").has_value());
  trash("s2");
  auto rows = load_session_meta_rows(*store);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  // The word cannot be converted to a number, so SQLite keeps it as text and the integer reader
  // refuses it.
  exec("UPDATE session_meta SET trashed_at = 'soon' WHERE session_id = 's2'");
  EXPECT_FALSE(load_session_meta_rows(*store).has_value());
}

}  // namespace
}  // namespace orbivel_agent::store
