// A store with a real attachment root in a fresh temporary directory, with
// sessions, staged uploads and raw SQL checks for the attachment tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/attachments.hpp"
#include "store/sqlite_store.hpp"

namespace orbivel_agent::store::attachments::testing {

std::string sha256_hex(std::string_view bytes);

class AttachmentStoreTest : public ::testing::Test {
 protected:
  AttachmentStoreTest();
  ~AttachmentStoreTest() override;

  const std::filesystem::path& root() const { return store_->attachment_root(); }
  const SqliteStore& store() const { return *store_; }

  // A session_meta row; trash and purge stamps are Unix seconds.
  void add_session(std::string_view session_id, std::optional<std::int64_t> trashed_at = {},
                   std::optional<std::int64_t> purge_after = {});
  void delete_session_row(std::string_view session_id);
  void tombstone(std::string_view session_id);

  // Announces `bytes` under `mime_type` for (session, device) and answers the new id.
  std::string announce(std::string_view session_id, std::string_view device_id,
                       std::string_view mime_type, std::string_view bytes,
                       std::string_view key = "key-1", std::string_view name = "file");
  StagedFile stage(std::string_view id, std::string_view bytes);
  StoreResult<AttachmentRecord> publish(std::string_view session_id, std::string_view device_id,
                                        std::string_view id, std::string_view bytes);
  // Announced and published; the record.
  AttachmentRecord upload(std::string_view session_id, std::string_view device_id,
                          std::string_view mime_type, std::string_view bytes,
                          std::string_view key = "key-1");

  // Queries with one integer or text column; ?1 is bound to `argument` when given.
  std::int64_t count(sqlite::Sql sql, std::optional<std::string_view> argument = {});
  std::optional<std::string> text(sqlite::Sql sql, std::string_view argument);
  void execute(sqlite::Sql sql, std::string_view argument);

  // Names in the attachment root, sorted.
  std::vector<std::string> files() const;

  std::filesystem::path dir_;
  std::optional<SqliteStore> store_;
};

}  // namespace orbivel_agent::store::attachments::testing
