/*
 * Checks the step that turns a staged upload into stored content: what is written, what is refused
 * and what stays on disk. Tests announce an upload through the fixture, publish bytes for it, and
 * then look at the returned record, the database row and the files in the root. Images are
 * generated by the fixtures, and their previews are read back with libpng. The last test occupies
 * the process-wide decode gate to halt a publication midway and delete its upload.
 */
#include <png.h>
#include <sys/stat.h>

#include <cstring>
#include <thread>

#include "attachment_fixture.hpp"
#include "store/images/decode_gate.hpp"
#include "store/images/fixtures.hpp"
#include "store/unix_time.hpp"

namespace orbivel_agent::store::attachments {
namespace {

using testing::AttachmentStoreTest;
using testing::sha256_hex;
namespace fixtures = images::fixtures;

unsigned mode_of(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  // The mask drops the file type and leaves the permission bits.
  return status.st_mode & 0777;
}

images::Dimensions png_size(const std::filesystem::path& path) {
  png_image image;
  // libpng's simplified API expects a zeroed structure with its version set before the first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
  // Starting the read parses the header, which is enough for the size. The pixels are never read,
  // so png_image_free has to release the reader's state.
  const images::Dimensions size{image.width, image.height};
  png_image_free(&image);
  return size;
}

class Publish : public AttachmentStoreTest {
 protected:
  Publish() { add_session("s1"); }
};

TEST_F(Publish, TextBecomesTheContentFile) {
  const std::string bytes = "line one\nzwei – drei\n";
  const std::string id = announce("s1", "dev-1", "text/markdown", bytes);
  // Puts the expiry in the distant past, so the check below passes only if publishing renews it.
  execute("UPDATE attachments SET expires_at = 5 WHERE id = ?1", id);
  auto record = publish("s1", "dev-1", id, bytes);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->status, AttachmentStatus::complete);
  EXPECT_EQ(record->reference.width, std::nullopt);
  EXPECT_EQ(files(), std::vector<std::string>{id + ".bin"});
  // Readable and writable by the owner alone.
  EXPECT_EQ(mode_of(record->path), 0600u);
  EXPECT_EQ(sha256_file(record->path).value(), sha256_hex(bytes));
  // The expiry was computed slightly before the clock is read here; five seconds of slack cover
  // the time between.
  EXPECT_GE(count("SELECT expires_at FROM attachments WHERE id = ?1", id),
            unix_now_secs() + kUploadLifetimeSeconds - 5);
  EXPECT_EQ(attachment_record(store(), "s1", id).value()->status, AttachmentStatus::complete);
}

TEST_F(Publish, ImagesGetAPreviewThatFitsTheBox) {
  // Previews keep the proportions and bring the longer side to 512, enlarging as well as
  // shrinking: 100 by 50 grows to 512 by 256, and 4000 by 3000 shrinks to 512 by 384.
  const struct {
    std::string mime;
    std::string bytes;
    images::Dimensions size, preview;
  } cases[] = {
      {"image/png", fixtures::png(fixtures::solid(100, 50, 1, 2, 3)), {100, 50}, {512, 256}},
      {"image/jpeg",
       fixtures::jpeg(fixtures::solid(4000, 3000, 9, 9, 9), 50),
       {4000, 3000},
       {512, 384}},
      {"image/gif", fixtures::gif(30, 60, {{30, 60, 2}}), {30, 60}, {256, 512}},
      {"image/webp", fixtures::webp_lossy(fixtures::solid(64, 64, 9, 9, 9)), {64, 64}, {512, 512}},
      // The largest image accepted: exactly 40,000,000 pixels.
      {"image/png", fixtures::png_bilevel(8000, 5000), {8000, 5000}, {512, 320}},
  };
  int key = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    const std::string id = announce("s1", "dev-1", c.mime, c.bytes, std::to_string(key++));
    auto record = publish("s1", "dev-1", id, c.bytes);
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(record->reference.width, c.size.width);
    EXPECT_EQ(record->reference.height, c.size.height);
    // The row, like the returned record, holds the size of the original, not of the preview.
    EXPECT_EQ(count("SELECT width FROM attachments WHERE id = ?1", id), c.size.width);
    const std::filesystem::path preview = attachment_preview_path(store(), id).value();
    EXPECT_EQ(png_size(preview), c.preview);
    EXPECT_EQ(mode_of(preview), 0600u);
    EXPECT_EQ(mode_of(record->path), 0600u);
  }
}

// Every refusal leaves the row pending and no file of the upload behind.
TEST_F(Publish, ContentThatBreaksItsRulesIsRefused) {
  // A bitmap's signature is recognized as an image of a type that was not announced, so it gets
  // the mismatch message; "hello" matches no image format at all.
  std::string bmp = "BM" + std::string(60, '\0');
  // UTF-8 errors give the byte index from zero and the length of the bad part. In the csv case
  // four bytes precede \xff, hence index 4. A sequence cut off by the end of the text is called
  // incomplete instead of invalid. The last image has 6326 * 6324 = 40,005,624 pixels, over the
  // limit although both sides are modest.
  const struct {
    std::string mime;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"text/plain", std::string("ok\0ok", 5), std::string(kTextHasNul)},
      {"text/csv", "a,b\n\xff,c", "invalid utf-8 sequence of 1 bytes from index 4"},
      {"text/plain", "caf\xc3(", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"text/plain", "\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"text/plain", "\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"text/plain", "end\xe2\x82", "incomplete utf-8 byte sequence from index 3"},
      {"image/jpeg", fixtures::png(fixtures::solid(4, 4, 1, 1, 1)), std::string(kImageMismatch)},
      {"image/png", bmp, std::string(kImageMismatch)},
      {"image/png", "hello", std::string(kUnrecognizedImage)},
      {"image/webp", fixtures::gif(2, 2, {{2, 2, 1}}), std::string(kImageMismatch)},
      {"image/png", fixtures::png_bilevel(40'000'001, 1), std::string(kImageTooLarge)},
      {"image/png", fixtures::png_bilevel(6326, 6324), std::string(kImageTooLarge)},
  };
  int key = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string id = announce("s1", "dev-1", c.mime, c.bytes, std::to_string(key++));
    auto refused = publish("s1", "dev-1", id, c.bytes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(text("SELECT status FROM attachments WHERE id = ?1", id), "pending");
    EXPECT_TRUE(files().empty());
  }
}

// Text longer than one read chunk, with a character cut by the chunk boundary.
TEST_F(Publish, TextIsCheckedAcrossReadChunks) {
  // 65,535 letters put the first byte of the three-byte euro sign at the end of the first 64 KiB
  // and its other two bytes in the next chunk. A check that started afresh with each chunk would
  // refuse this valid text.
  std::string bytes(64 * 1024 - 1, 'a');
  bytes += "\xe2\x82\xac tail";
  const std::string id = announce("s1", "dev-1", "text/plain", bytes);
  EXPECT_TRUE(publish("s1", "dev-1", id, bytes));
  std::string broken(70 * 1024, 'a');
  // A lone continuation byte at 69 * 1024 = 70656, in the second chunk. The reported index must
  // count from the start of the file, not of the chunk.
  broken[69 * 1024] = '\x80';
  const std::string other = announce("s1", "dev-1", "text/plain", broken, "k2");
  EXPECT_EQ(publish("s1", "dev-1", other, broken).error().message,
            "invalid utf-8 sequence of 1 bytes from index 70656");
}

TEST_F(Publish, BytesMustMatchTheAnnouncement) {
  const std::string id = announce("s1", "dev-1", "text/plain", "hello");
  const struct {
    std::string bytes;
    std::string given_digest;
  } cases[] = {
      {"hello", sha256_hex("other")},   // the caller's digest differs
      {"hellO", sha256_hex("hello")},   // the file's digest differs
      {"hello!", sha256_hex("hello")},  // and its length
  };
  for (const auto& c : cases) {
    // Calls the store directly, because the fixture's publish would derive the digest from the
    // bytes and could not give a different one.
    auto refused =
        publish_attachment_upload(store(), "s1", "dev-1", id, stage(id, c.bytes), c.given_digest);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kUploadMismatch);
  }
  for (std::string_view device : {"dev-2"}) {
    // The bytes are right but the device is not the one that announced them; one message covers
    // unknown and foreign ids.
    EXPECT_EQ(publish("s1", device, id, "hello").error().message, kUnknownOrForeignUpload);
  }
  EXPECT_EQ(publish("s2", "dev-1", id, "hello").error().message, kUnknownOrForeignUpload);
  EXPECT_TRUE(files().empty());
}

TEST_F(Publish, RepublishingAnswersTheStoredRecordWhileTheContentIsIntact) {
  const std::string png = fixtures::png(fixtures::solid(10, 10, 1, 2, 3));
  const AttachmentRecord first = upload("s1", "dev-1", "image/png", png);
  auto again = publish("s1", "dev-1", first.reference.id, png);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, first);
  EXPECT_EQ(files().size(), 2u);  // content and preview; the new staged files are gone

  // The row still describes a finished upload. Sending the correct bytes again does not restore
  // the lost file but is refused.
  std::filesystem::remove(first.path);
  auto broken = publish("s1", "dev-1", first.reference.id, png);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, kCompletedBytesBad);
}

TEST_F(Publish, SessionsInTrashTakeNoContent) {
  add_session("s2");
  const std::string id = announce("s2", "dev-1", "text/plain", "x");
  // The upload was announced while the session was live, so publishing has to check the session
  // again.
  execute("UPDATE session_meta SET trashed_at = 1 WHERE session_id = ?1", "s2");
  EXPECT_EQ(publish("s2", "dev-1", id, "x").error().message, "session is in Trash");
  // The Trash stamp is still set, so the changed message shows that permanent deletion is reported
  // first.
  tombstone("s2");
  EXPECT_EQ(publish("s2", "dev-1", id, "x").error().message, "session was permanently deleted");
  EXPECT_TRUE(files().empty());
}

// A delete that commits while the publication decodes makes the publication fail at its
// database step, leaving no file of the upload.
TEST_F(Publish, DeletionDuringThePublicationWins) {
  const std::string png = fixtures::png(fixtures::solid(20, 20, 1, 2, 3));
  const std::string id = announce("s1", "dev-1", "image/png", png);
  images::DecodeGate& gate = images::process_decode_gate();
  // Holding each permit that can be had leaves none for the publication, which must then wait
  // before it decodes.
  std::vector<images::DecodeGate::Permit> held;
  while (auto permit = gate.try_acquire()) held.push_back(std::move(*permit));

  // Filled by the other thread and read only after the join, so it needs no lock.
  std::optional<StoreResult<AttachmentRecord>> result;
  std::thread publication([&] { result = publish("s1", "dev-1", id, png); });
  // Returns once the publication is waiting at the gate, past its first lookup of the upload.
  // Without this wait the delete could come first, and the publication would fail with the other
  // message, as in the last call of this test.
  gate.wait_for_waiters(1);
  EXPECT_EQ(delete_attachment(store(), "s1", "dev-1", id).value(), true);
  // Gives the permits back so that decoding can go on. This must come before the join, or both
  // threads would wait for each other.
  held.clear();
  publication.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().message, kUploadGone);
  EXPECT_TRUE(files().empty());

  // Deleted before the publication starts: nothing is known of it any more.
  EXPECT_EQ(publish("s1", "dev-1", id, png).error().message, kUnknownOrForeignUpload);
}

}  // namespace
}  // namespace orbivel_agent::store::attachments
