/*
 * Checks how attachments are announced, staged, locked and read back, using a store and its
 * attachment directory from the fixture. An announcement needs an existing active session and
 * leaves one pending row, which publishing the bytes turns complete. Staged files, final paths and
 * upload locks are then all derived from the attachment id. Tests look at the returned values and
 * also at the rows or files left behind, so a refusal that still wrote something would be noticed.
 */
#include <sys/stat.h>

#include "attachment_fixture.hpp"
#include "store/unix_time.hpp"
#include "store/upload_locks.hpp"

namespace orbivel_agent::store::attachments {
namespace {

using testing::AttachmentStoreTest;
using testing::sha256_hex;

class Uploads : public AttachmentStoreTest {
 protected:
  // Fixes the device at "dev-1", the device the tests also publish and announce under, so a case
  // varies only the session, key and metadata.
  StoreResult<AttachmentUpload> begin(std::string_view session, std::string_view key,
                                      std::string_view name, std::string_view mime,
                                      std::uint64_t size, std::string_view digest) {
    return begin_attachment_upload(store(), session, "dev-1", key, name, mime, size, digest);
  }
};

TEST_F(Uploads, AnnouncingTwiceWithOneKeyAnswersTheSameUpload) {
  add_session("s1");
  const std::string digest = sha256_hex("hello");
  auto first = begin("s1", "k", "a.txt", "text/plain", 5, digest);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(is_attachment_id(first->id));
  EXPECT_EQ(first->status, AttachmentStatus::pending);

  // A retry may spell the digest in upper case. It must still match the first announcement, and
  // the row keeps the spelling sha256_hex gave.
  std::string upper = digest;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto again = begin("s1", "k", "a.txt", "text/plain", 5, upper);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 1);
  EXPECT_EQ(text("SELECT sha256 FROM attachments WHERE id = ?1", first->id), digest);

  // The answer carries the current status.
  ASSERT_TRUE(publish("s1", "dev-1", first->id, "hello"));
  EXPECT_EQ(begin("s1", "k", "a.txt", "text/plain", 5, digest)->status, AttachmentStatus::complete);

  // Another key is another upload.
  auto other = begin("s1", "k2", "a.txt", "text/plain", 5, digest);
  ASSERT_TRUE(other);
  EXPECT_NE(other->id, first->id);
}

TEST_F(Uploads, ReusingAKeyForOtherMetadataIsRefused) {
  add_session("s1");
  const std::string digest = sha256_hex("hello");
  ASSERT_TRUE(begin("s1", "k", "a.txt", "text/plain", 5, digest));
  // Each case differs from the accepted announcement in one field, so a missing refusal points at
  // that field. The digest is an owned string because a view of the sha256_hex result would
  // dangle.
  const struct {
    std::string_view name, mime;
    std::uint64_t size;
    std::string digest;
  } cases[] = {
      {"b.txt", "text/plain", 5, digest},
      {"a.txt", "text/csv", 5, digest},
      {"a.txt", "text/plain", 6, digest},
      {"a.txt", "text/plain", 5, sha256_hex("hellO")},
  };
  for (const auto& c : cases) {
    auto refused = begin("s1", "k", c.name, c.mime, c.size, c.digest);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kIdempotencyConflict);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 1);
}

TEST_F(Uploads, OnlyActiveSessionsTakeUploads) {
  // The row "purge-due" sits on the boundary: a purge time equal to the current second already
  // makes the session inactive. "trashed" is refused although its purge time is still 1000 seconds
  // away.
  const std::int64_t now = unix_now_secs();
  add_session("trashed", now - 10, now + 1000);
  add_session("purge-due", std::nullopt, now);
  add_session("purge-later", std::nullopt, now + 1000);
  const std::string digest = sha256_hex("x");
  const struct {
    std::string_view session;
    std::optional<std::string_view> message;
  } cases[] = {
      {"missing", kUnknownSession},
      {"trashed", kInactiveSession},
      {"purge-due", kInactiveSession},
      {"purge-later", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = begin(c.session, "k", "x.txt", "text/plain", 1, digest);
    if (c.message) {
      ASSERT_FALSE(result) << c.session;
      EXPECT_EQ(result.error().message, *c.message);
    } else {
      EXPECT_TRUE(result) << c.session;
    }
  }
}

TEST_F(Uploads, StagedFilesAreMadeOnlyForAttachmentIds) {
  // A valid id is "att_" and 48 lower-case characters, 52 bytes in all. The "\xc3\xa9" case has 48
  // characters after the prefix but 49 bytes, and the case ending in "/" has the right length but
  // a character that would split the path.
  const std::string valid = "att_" + std::string(48, 'a');
  const std::string bad[] = {"att-" + std::string(48, 'a'),
                             "../att_" + std::string(48, 'a'),
                             "att_" + std::string(47, 'a') + "\xc3\xa9",
                             "att_",
                             "att_" + std::string(48, 'A'),
                             "att_" + std::string(47, 'a'),
                             "att_" + std::string(47, 'a') + "/"};
  // Staging and both path functions must refuse the same ids, since each of them turns the id into
  // a file name.
  for (const std::string& id : bad) {
    auto staged = staged_attachment_file(store(), id);
    ASSERT_FALSE(staged) << id;
    EXPECT_EQ(staged.error().message, kInvalidAttachmentId);
    EXPECT_FALSE(attachment_path(store(), id));
    EXPECT_FALSE(attachment_preview_path(store(), id));
  }

  // Declared outside the block so the path can still be checked after the staged file object is
  // gone.
  std::filesystem::path path;
  {
    auto staged = staged_attachment_file(store(), valid);
    ASSERT_TRUE(staged) << staged.error().message;
    path = staged->path();
    const std::string name = path.filename().string();
    // The id, a dot, six varying characters and ".part": 52 + 1 + 6 + 5 = 64.
    ASSERT_EQ(name.size(), valid.size() + 1 + 6 + 5);
    EXPECT_TRUE(name.starts_with(valid + "."));
    EXPECT_TRUE(name.ends_with(".part"));
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Staging the same id again while the first file is open gives a separate file, so two
    // attempts do not write over each other.
    auto second = staged_attachment_file(store(), valid);
    ASSERT_TRUE(second);
    EXPECT_NE(second->path(), path);
  }
  EXPECT_FALSE(std::filesystem::exists(path));  // dropped before it was moved: removed
  EXPECT_TRUE(files().empty());
  // The final paths are computed from the id alone: no file exists at this point.
  EXPECT_EQ(attachment_path(store(), valid).value(), root() / (valid + ".bin"));
  EXPECT_EQ(attachment_preview_path(store(), valid).value(), root() / (valid + ".preview.png"));
}

TEST_F(Uploads, UploadLockIsSharedWhileHeld) {
  const std::string id = "att_" + std::string(48, 'b');
  auto first = attachment_upload_lock(store(), id);
  auto second = attachment_upload_lock(store(), id);
  EXPECT_EQ(first, second);
  // Copies of a store share one lock table, so a lock taken through a copy still excludes users of
  // the original.
  SqliteStore copy = store();
  EXPECT_EQ(attachment_upload_lock(copy, id), first);
  EXPECT_NE(attachment_upload_lock(store(), "att_" + std::string(48, 'c')), first);

  // The weak pointer shows that the table does not keep a lock alive: once both holders let go,
  // the lock is destroyed.
  std::weak_ptr<support::async::AsyncLock> old = first;
  first.reset();
  second.reset();
  EXPECT_TRUE(old.expired());
  // The entries for the b and c ids are dead by now, so after this lookup only the entry for the d
  // id is left.
  auto fresh = attachment_upload_lock(store(), "att_" + std::string(48, 'd'));
  EXPECT_EQ(store().upload_locks().size(), 1u);  // the dead entries were pruned
}

TEST_F(Uploads, RecordsReadBackWhatWasAnnounced) {
  add_session("s1");
  const std::string id = announce("s1", "dev-1", "text/plain", "hello", "k", "notes.txt");
  auto record = attachment_record(store(), "s1", id);
  // The outer check is for a failed read, the inner one for a missing row.
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->reference,
            (AttachmentRef{id, "notes.txt", "text/plain", 5, std::nullopt, std::nullopt}));
  EXPECT_EQ((*record)->status, AttachmentStatus::pending);
  EXPECT_EQ((*record)->owner_device_id, "dev-1");
  EXPECT_EQ((*record)->path, root() / (id + ".bin"));

  // A record asked for under another session, or with a malformed id, reads as absent and not as
  // an error. The digest lookup below reports an error for the wrong session instead.
  EXPECT_EQ(attachment_record(store(), "s2", id).value(), std::nullopt);
  EXPECT_EQ(attachment_record(store(), "s1", "../" + id).value(), std::nullopt);
  EXPECT_EQ(attachment_digest(store(), "s1", id).value(), sha256_hex("hello"));
  EXPECT_EQ(attachment_digest(store(), "s2", id).error().message, kUnknownAttachment);

  // Negative stored numbers must read as 0 and not wrap to huge unsigned values: -4 and -1 become
  // 0, while 7 is kept.
  execute("UPDATE attachments SET size_bytes = -4, width = -1, height = 7 WHERE id = ?1", id);
  record = attachment_record(store(), "s1", id);
  EXPECT_EQ((*record)->reference.size_bytes, 0u);
  EXPECT_EQ((*record)->reference.width, 0u);
  EXPECT_EQ((*record)->reference.height, 7u);
}

}  // namespace
}  // namespace orbivel_agent::store::attachments
