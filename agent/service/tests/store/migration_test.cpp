// Opening a database made by an older agent: missing columns, the old commands layout, and the
// one-time replay of the log into the attention marks.
#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace orbivel_agent::store::testing {
namespace {

class MigrationTest : public ::testing::Test {
 protected:
  // Each test starts from a file in the old layout, built before any store exists. The events
  // table has no command_id, and commands has no device_id and a shorter primary key. The
  // connection is local to the constructor, so it is gone before a test calls open().
  MigrationTest() {
    auto old = sqlite::Connection::open(database());
    EXPECT_TRUE(old.has_value());
    // The rows cover separate replay cases. s1 has a completed turn that left a command running,
    // s2 a pending approval, and s5 a session row without events. s3 and s4 have events but no
    // session row.
    auto made = old->execute(
        "CREATE TABLE events (session_id TEXT NOT NULL, seq INTEGER NOT NULL,"
        "  event_id TEXT NOT NULL, kind TEXT NOT NULL, payload BLOB NOT NULL,"
        "  PRIMARY KEY (session_id, seq));"
        "CREATE TABLE commands (session_id TEXT NOT NULL, command_id TEXT NOT NULL,"
        "  outcome BLOB NOT NULL, PRIMARY KEY (session_id, command_id));"
        "CREATE TABLE harness_sessions (session_id TEXT PRIMARY KEY, adapter_id TEXT NOT NULL,"
        "  workspace TEXT NOT NULL, provider_session_id TEXT, adapter_state TEXT, model_id TEXT,"
        "  active_turn_id TEXT, updated_at INTEGER NOT NULL);"
        "CREATE TABLE workspaces (workspace_id TEXT PRIMARY KEY,"
        "  canonical_path TEXT UNIQUE NOT NULL, name TEXT NOT NULL);"
        "CREATE TABLE session_meta (session_id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL,"
        "  harness TEXT NOT NULL, title TEXT NOT NULL, updated_at INTEGER NOT NULL);"
        "INSERT INTO workspaces VALUES ('w1', '/p', 'P');"
        "INSERT INTO session_meta VALUES ('s1', 'w1', 'codex', 'One', 5000),"
        "  ('s2', 'w1', 'codex', 'Two', 7000), ('s5', 'w1', 'codex', 'Quiet', 9000);"
        "INSERT INTO commands VALUES ('s1', 'c1', X'31');"
        "INSERT INTO harness_sessions VALUES ('s1', 'codex', '/p', NULL, NULL, NULL, 't1', 1);"
        "INSERT INTO events VALUES"
        "  ('s1', 1, 's1:1', 'harness.item', CAST('{\"id\":\"t1\",\"kind\":\"turn\","
        "\"status\":\"running\"}' AS BLOB)),"
        "  ('s1', 2, 's1:2', 'harness.item', CAST('{\"id\":\"c\",\"kind\":\"command\","
        "\"status\":\"running\"}' AS BLOB)),"
        "  ('s1', 3, 's1:3', 'harness.item', CAST('{\"id\":\"t1\",\"kind\":\"turn\","
        "\"status\":\"completed\"}' AS BLOB)),"
        "  ('s2', 1, 's2:1', 'harness.item', CAST('{\"id\":\"a\",\"kind\":\"approval\","
        "\"status\":\"pending\"}' AS BLOB)),"
        "  ('s3', 1, 's3:1', 'app.event', X'7B7D'),"
        "  ('s4', 1, 's4:1', 'harness.item', CAST('{\"id\":\"t\",\"kind\":\"turn\","
        "\"status\":\"completed\"}' AS BLOB));");
    EXPECT_TRUE(made.has_value()) << made.error().message;
  }

  std::string database() const { return (dir.path() / "agent.sqlite").string(); }

  // The reset has to come first: a store that is still alive owns the database, and the second
  // open in a test would be refused.
  void open() {
    store.reset();
    auto opened = schema::open_with_attachment_root(database(), dir.path() / "attachments");
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    store.emplace(std::move(*opened));
  }

  // Reads the first column of a one-row query. A failed read gives -1, which no expected count
  // here equals. The statement is declared after the lock, so it is destroyed while the lock is
  // still held.
  std::int64_t number(sqlite::Sql sql) {
    auto locked = store->lock();
    auto statement = locked.connection().prepare(sql);
    EXPECT_TRUE(statement.has_value()) << statement.error().message;
    auto row = statement->single();
    EXPECT_TRUE(row.has_value()) << row.error().message;
    return row ? row->i64(0).value_or(-1) : -1;
  }

  // The outer value() unwraps the read itself. The optional that remains is empty when the session
  // has no attention mark.
  std::optional<SessionAttention> attention(std::string_view session) {
    return store->session_attention(session).value();
  }

  // Declared before the store so that the store is destroyed first, while its directory object
  // still exists.
  TempDir dir;
  std::optional<SqliteStore> store;
};

TEST_F(MigrationTest, OldLayoutsGetTheirColumnsAndANewCommandsTable) {
  open();
  EXPECT_EQ(number("SELECT COUNT(*) FROM commands"), 0);  // old outcomes are discarded
  // Only the first entry spells out its type; the braced entries after it are converted to the
  // same pair of strings.
  for (auto [table, column] : {std::pair{"commands", "device_id"},
                               {"events", "command_id"},
                               {"workspaces", "hidden"},
                               {"harness_sessions", "reasoning_option_id"},
                               {"session_meta", "trashed_at"},
                               {"session_meta", "purge_after"}}) {
    // The result has two layers: whether the lookup worked, and whether the column is there. The
    // temporary lock ends with this statement, so the next round can lock again.
    auto exists = schema::column_exists(store->lock().connection(), table, column);
    ASSERT_TRUE(exists.has_value());
    EXPECT_TRUE(*exists) << table << "." << column;
  }
  // An unknown table is answered with false, not with an error.
  EXPECT_FALSE(schema::column_exists(store->lock().connection(), "nowhere", "x").value());
  EXPECT_EQ(number("SELECT hidden FROM workspaces"), 0);
  // Six seeded events plus the one the replay appends to s1 make 7, so the appended event carries
  // no command id either.
  EXPECT_EQ(number("SELECT COUNT(*) FROM events WHERE command_id IS NULL"), 7);
  // One default policy row for each seeded session_meta row: s1, s2 and s5. The sessions known
  // only from events, s3 and s4, get none.
  EXPECT_EQ(number("SELECT COUNT(*) FROM session_permissions WHERE requested_mode = 'ask' "
                   "AND revision = 0"),
            3);
  // The same total as a fresh open gives in open_test.cpp, so a new table changes both numbers.
  EXPECT_EQ(number("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' "
                   "AND name NOT LIKE 'sqlite_%'"),
            18);
}

TEST_F(MigrationTest, TheLogIsReplayedIntoAttentionOnce) {
  open();
  // s1: its completed turn is the attention mark, and the replay closed the command the turn
  // left running, with an event of its own.
  EXPECT_EQ(attention("s1"), (SessionAttention{5000, 3, 0}));
  // The log ended at 3; the event that closes the command takes sequence 4.
  EXPECT_EQ(store->latest_cursor("s1").value(), 4u);
  EXPECT_EQ(number("SELECT COUNT(*) FROM transcript_items WHERE status = 'running'"), 0);
  // The fixture left t1 as the active turn although the log shows it completed, so opening has to
  // clear it.
  EXPECT_EQ(number("SELECT active_turn_id IS NULL FROM harness_sessions"), 1);
  // 7000 is the session row's updated_at and 1 is the sequence of the pending approval.
  EXPECT_EQ(attention("s2"), (SessionAttention{7000, 1, 0}));
  EXPECT_EQ(attention("s5"), (SessionAttention{9000, 0, 0}));  // a session row, no events
  EXPECT_FALSE(attention("s3").has_value());                   // no session row, nothing counted
  EXPECT_EQ(attention("s4"), (SessionAttention{0, 1, 0}));     // no session row: time 0

  {
    // The block releases the lock before open() destroys the store it came from.
    auto locked = store->lock();
    // Neither edit could survive a second replay: s1 would go back to 3, since its log ends at 4,
    // and s2 would get its mark again.
    ASSERT_TRUE(locked.connection()
                    .execute("UPDATE session_attention SET latest_attention_seq = 99 "
                             "WHERE session_id = 's1';"
                             "DELETE FROM session_attention WHERE session_id = 's2';")
                    .has_value());
  }
  open();
  EXPECT_EQ(attention("s1")->latest_attention_seq, 99u);
  EXPECT_FALSE(attention("s2").has_value());  // an existing table gets no rows at opening
  // A second replay must not append another closing event.
  EXPECT_EQ(store->latest_cursor("s1").value(), 4u);
}

}  // namespace
}  // namespace orbivel_agent::store::testing
