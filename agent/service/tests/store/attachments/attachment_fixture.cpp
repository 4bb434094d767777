/*
 * Builds a throwaway attachment store for each test and drives it through both the attachment
 * functions and raw SQL. Content goes through three steps: an upload is announced with its length
 * and digest, its bytes are written to a staged file, and publishing hands that file over with a
 * digest. Setup steps that cannot go on throw, while publishing returns its result so that tests
 * can inspect a refusal. The SQL helpers hold the store's lock for one statement and release it on
 * return.
 */
#include "attachment_fixture.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "store/schema.hpp"
#include "support/crypto/sha256.hpp"
#include "support/encoding/hex.hpp"

namespace orbivel_agent::store::attachments::testing {

std::string sha256_hex(std::string_view bytes) {
  auto digest = support::crypto::sha256(bytes);
  return support::encoding::hex_encode(support::encoding::ByteView(digest->data(), digest->size()));
}

AttachmentStoreTest::AttachmentStoreTest() {
  static std::atomic<int> counter{0};
  // The process id separates test processes running side by side and the counter separates tests
  // within one. In process 4711 the first two names end in -4711-0 and -4711-1.
  dir_ = std::filesystem::temp_directory_path() /
         ("orbivel-attachments-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Process ids are reused, so an earlier run that ended abruptly may have left a directory of
  // this name; its files would show up in the tests.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  // The database lives in memory (its durability is not what these tests check); the
  // attachment root is a real directory.
  auto opened = schema::open_with_attachment_root(":memory:", dir_ / "data" / "attachments");
  // GoogleTest's ASSERT macros cannot be used in a constructor, so a failed open is thrown.
  if (!opened) throw std::runtime_error(opened.error().message);
  store_.emplace(std::move(*opened));
}

AttachmentStoreTest::~AttachmentStoreTest() {
  // The store goes before its directory. Members are destroyed only after this body has run, so
  // without the reset the files would be deleted under an open store.
  store_.reset();
  std::filesystem::remove_all(dir_);
}

void AttachmentStoreTest::add_session(std::string_view session_id,
                                      std::optional<std::int64_t> trashed_at,
                                      std::optional<std::int64_t> purge_after) {
  // Declared before the statement, and so destroyed after it: the statement is gone by the time
  // the lock is released.
  auto locked = store_->lock();
  auto insert = locked.connection().prepare(
      "INSERT INTO session_meta (session_id, workspace_id, harness, title, updated_at, "
      "trashed_at, purge_after) VALUES (?1, 'w1', 'fake', 'title', 0, ?2, ?3)");
  ASSERT_TRUE(insert);
  insert->text(1, session_id);
  // An absent stamp is stored as NULL, not as zero, which would be a real time in 1970.
  if (trashed_at)
    insert->integer(2, *trashed_at);
  else
    insert->null(2);
  if (purge_after)
    insert->integer(3, *purge_after);
  else
    insert->null(3);
  // A failed ASSERT leaves only this helper; the calling test runs on, marked as failed.
  ASSERT_TRUE(insert->run());
}

void AttachmentStoreTest::delete_session_row(std::string_view session_id) {
  execute("DELETE FROM session_meta WHERE session_id = ?1", session_id);
}

void AttachmentStoreTest::tombstone(std::string_view session_id) {
  // Only adds the mark. The statement does not touch session_meta, so a test can have a session
  // that is marked deleted and still has its row.
  execute("INSERT INTO deleted_sessions (session_id, deleted_at) VALUES (?1, 1)", session_id);
}

std::string AttachmentStoreTest::announce(std::string_view session_id, std::string_view device_id,
                                          std::string_view mime_type, std::string_view bytes,
                                          std::string_view key, std::string_view name) {
  auto upload = begin_attachment_upload(*store_, session_id, device_id, key, name, mime_type,
                                        bytes.size(), sha256_hex(bytes));
  EXPECT_TRUE(upload) << upload.error().message;
  // After a refusal the test is marked as failed but continues with an empty id.
  return upload ? upload->id : std::string();
}

StagedFile AttachmentStoreTest::stage(std::string_view id, std::string_view bytes) {
  auto staged = staged_attachment_file(*store_, id);
  if (!staged) throw std::runtime_error(staged.error().message);
  if (!staged->write(bytes)) throw std::runtime_error("staged write failed");
  // The result's content is not a local variable itself, so the move must be explicit; the caller
  // then owns the staged file.
  return std::move(*staged);
}

StoreResult<AttachmentRecord> AttachmentStoreTest::publish(std::string_view session_id,
                                                           std::string_view device_id,
                                                           std::string_view id,
                                                           std::string_view bytes) {
  // The digest is computed from the same bytes that are staged, so the two agree. A test that
  // needs them to differ calls publish_attachment_upload itself.
  return publish_attachment_upload(*store_, session_id, device_id, id, stage(id, bytes),
                                   sha256_hex(bytes));
}

AttachmentRecord AttachmentStoreTest::upload(std::string_view session_id,
                                             std::string_view device_id, std::string_view mime_type,
                                             std::string_view bytes, std::string_view key) {
  const std::string id = announce(session_id, device_id, mime_type, bytes, key);
  auto record = publish(session_id, device_id, id, bytes);
  // ASSERT macros work only in functions that return void, so a refusal is thrown here.
  if (!record) throw std::runtime_error(record.error().message);
  return *record;
}

std::int64_t AttachmentStoreTest::count(sqlite::Sql sql, std::optional<std::string_view> argument) {
  auto locked = store_->lock();
  auto statement = locked.connection().prepare(sql);
  if (!statement) throw std::runtime_error(statement.error().message);
  if (argument) statement->text(1, *argument);
  auto row = statement->single();
  if (!row) throw std::runtime_error(row.error().message);
  return row->i64(0).value();
}

std::optional<std::string> AttachmentStoreTest::text(sqlite::Sql sql, std::string_view argument) {
  auto locked = store_->lock();
  auto statement = locked.connection().prepare(sql);
  if (!statement) throw std::runtime_error(statement.error().message);
  statement->text(1, argument);
  auto stepped = statement->step();
  // A failed step and a missing row both give nullopt; only a statement that cannot be prepared
  // throws.
  if (!stepped || !*stepped) return std::nullopt;
  return statement->row().optional_text(0).value();
}

void AttachmentStoreTest::execute(sqlite::Sql sql, std::string_view argument) {
  auto locked = store_->lock();
  auto statement = locked.connection().prepare(sql);
  if (!statement) throw std::runtime_error(statement.error().message);
  // Binds ?1 unconditionally, unlike count, so the SQL has to use that parameter.
  statement->text(1, argument);
  if (!statement->run()) throw std::runtime_error("statement failed");
}

std::vector<std::string> AttachmentStoreTest::files() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(root())) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order; sorting lets tests compare with a fixed list.
  // Directories in the root are listed too, but not what is inside them.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace orbivel_agent::store::attachments::testing
