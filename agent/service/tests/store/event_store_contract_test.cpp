// The SQLite store passes the hub's behaviour tests of every event store.
#include "agent_protocol_core/multi/hub/testing/event_store_contract.hpp"
#include "store_fixture.hpp"

namespace orbivel_agent::store::testing {
namespace {

namespace hub = agent_protocol_core::multi::hub;

// Gives the shared contract tests what they need from a store: access to it and ways to put a
// session into each state. Each instance has its own directory and database, so tests share no
// rows.
struct SqliteHarness {
  SqliteHarness() {
    auto opened = schema::open_with_attachment_root((dir.path() / "agent.sqlite").string(),
                                                    dir.path() / "attachments");
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
    sqlite.emplace(std::move(*opened));
  }

  hub::EventStore& store() { return *sqlite; }

  void create_session(std::string_view id) {
    run(id,
        "INSERT INTO session_meta (session_id, workspace_id, harness, title, updated_at) "
        "VALUES (?1, 'w', 'codex', 'Title', 1)");
  }
  void trash(std::string_view id) {
    run(id, "UPDATE session_meta SET trashed_at = 1, purge_after = 2 WHERE session_id = ?1");
  }
  // A permanent deletion is two facts: the session row is gone and a tombstone remains. Without
  // the tombstone the id would look like one that never had a row.
  void delete_permanently(std::string_view id) {
    run(id, "DELETE FROM session_meta WHERE session_id = ?1");
    run(id, "INSERT INTO deleted_sessions (session_id, deleted_at) VALUES (?1, 3)");
  }

  // Binds the id as the first parameter, so each statement passed in must use ?1.
  void run(std::string_view id, sqlite::Sql sql) {
    auto locked = sqlite->lock();
    auto statement = locked.connection().prepare(sql);
    ASSERT_TRUE(statement.has_value()) << statement.error().message;
    statement->text(1, id);
    auto done = statement->run();
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }

  // Declared before the store so that it is destroyed after it: the database closes before its
  // directory goes away.
  TempDir dir;
  std::optional<SqliteStore> sqlite;
};

}  // namespace
}  // namespace orbivel_agent::store::testing

namespace agent_protocol_core::multi::hub::testing {
// The macro looks up names that registering the suite created in this namespace, so it cannot move
// into the store's own.
INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, EventStoreContract,
                               ::testing::Types<orbivel_agent::store::testing::SqliteHarness>);
}  // namespace agent_protocol_core::multi::hub::testing
