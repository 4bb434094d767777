/*
 * Sets up the store that the tests of this directory run on, and gives them raw SQL access to it.
 * A fixture object makes a temporary directory, opens a store there or in memory, and offers
 * helpers that lock the shared connection, run one statement and report a failure through gtest.
 * Each helper takes the lock for its own duration, so a test can mix them freely with calls on the
 * store itself.
 */
#include "store_fixture.hpp"

#include <stdlib.h>

namespace orbivel_agent::store::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "store-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and pattern holds
  // the real path afterwards.
  const char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code is used because a destructor must not throw. The fixture
  // declares the directory before the store, so the store is closed before its files go.
  std::filesystem::remove_all(path_, ignored);
}

StoreTest::StoreTest(Where where) : where(where) {
  // open() reads the member where and the directory path, both initialized by now.
  auto opened = open();
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
  if (opened) store.emplace(std::move(*opened));
}

void StoreTest::exec(sqlite::Sql sql) {
  auto locked = store->lock();
  auto done = locked.connection().execute(sql);
  ASSERT_TRUE(done.has_value()) << done.error().message;
}

std::optional<std::int64_t> StoreTest::integer(sqlite::Sql sql) {
  auto locked = store->lock();
  auto statement = locked.connection().prepare(sql);
  EXPECT_TRUE(statement.has_value()) << statement.error().message;
  if (!statement) return std::nullopt;
  // A query without rows is a failure here, unlike in text(). A NULL is not; it comes back as
  // nullopt, which count() turns into -1.
  auto row = statement->single();
  EXPECT_TRUE(row.has_value()) << row.error().message;
  if (!row) return std::nullopt;
  auto value = row->optional_i64(0);
  EXPECT_TRUE(value.has_value()) << value.error().message;
  return value ? *value : std::nullopt;
}

std::optional<std::string> StoreTest::text(sqlite::Sql sql) {
  auto locked = store->lock();
  auto statement = locked.connection().prepare(sql);
  EXPECT_TRUE(statement.has_value()) << statement.error().message;
  if (!statement) return std::nullopt;
  auto stepped = statement->step();
  EXPECT_TRUE(stepped.has_value());
  // No row gives nullopt without failing the test, so callers cannot tell it from a NULL in the
  // first column.
  if (!stepped || !*stepped) return std::nullopt;
  auto value = statement->row().optional_text(0);
  EXPECT_TRUE(value.has_value()) << value.error().message;
  return value ? *value : std::nullopt;
}

void StoreTest::create_session(std::string_view id, std::int64_t updated_at) {
  auto locked = store->lock();
  auto statement = locked.connection().prepare(
      "INSERT INTO session_meta (session_id, workspace_id, harness, title, updated_at) "
      "VALUES (?1, 'w1', 'codex', 'Title', ?2)");
  ASSERT_TRUE(statement.has_value());
  statement->text(1, id).integer(2, updated_at);
  auto done = statement->run();
  ASSERT_TRUE(done.has_value()) << done.error().message;
}

Event StoreTest::item(std::string_view session, std::string json) {
  auto appended = store->append(session, "harness.item", std::move(json), std::nullopt);
  EXPECT_TRUE(appended.has_value()) << (appended ? "" : appended.error().message);
  // After a failed append the test goes on with an empty event, as EXPECT does not stop it.
  return appended ? *appended : Event{};
}

}  // namespace orbivel_agent::store::testing
