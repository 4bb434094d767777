// A store on a real database file in a fresh temporary directory, with raw SQL for checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/schema.hpp"
#include "store/sqlite_store.hpp"

namespace orbivel_agent::store::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

enum class Where { file, memory };

class StoreTest : public ::testing::Test {
 protected:
  // Tests of the log's rules run on a private in-memory database (the same schema and code,
  // without a file's syncs); tests of opening, files and durability run on a file.
  explicit StoreTest(Where where = Where::file);

  std::string database() const { return (dir.path() / "agent.sqlite").string(); }
  std::filesystem::path attachments() const { return dir.path() / "attachments"; }
  StoreResult<SqliteStore> open() {
    return schema::open_with_attachment_root(where == Where::file ? database() : ":memory:",
                                             attachments());
  }

  // Runs fixed statements on the store's connection.
  void exec(sqlite::Sql sql);
  // The first column of the single row of a query, as an integer (nullopt for NULL).
  std::optional<std::int64_t> integer(sqlite::Sql sql);
  std::int64_t count(sqlite::Sql sql) { return integer(sql).value_or(-1); }
  std::optional<std::string> text(sqlite::Sql sql);

  // A session row as the session module writes it (the trigger adds its attention row).
  void create_session(std::string_view id, std::int64_t updated_at = 1000);

  Event item(std::string_view session, std::string json);

  const Where where;
  TempDir dir;
  std::optional<SqliteStore> store;
};

}  // namespace orbivel_agent::store::testing
