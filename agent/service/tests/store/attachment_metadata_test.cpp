/*
 * Exercises the rules that an attachment's name, MIME type, size and digest must meet, the hashing
 * of files on disk, and the conversion of clock values to Unix time. The metadata tests share one
 * helper that turns a result into its error text, with the empty string for acceptance, so a
 * single comparison covers both outcomes. Tests of one field keep the other three valid; only the
 * order test gets several wrong at once.
 */
#include "store/attachment_metadata.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "store_fixture.hpp"
#include "support/encoding/sha256.hpp"

namespace orbivel_agent::store::attachments {
namespace {

// Sixty-four hex digits, the length of a SHA-256 digest in text form, so tests of the other fields
// do not fail on the digest.
const std::string kDigest(64, 'a');

std::string failure(std::string_view name, std::string_view mime, std::uint64_t size,
                    std::string_view digest) {
  auto checked = validate_attachment_metadata(name, mime, size, digest);
  return checked ? "" : checked.error().message;
}

TEST(AttachmentMetadata, NameRule) {
  // The first two cases accept 255 bytes and refuse 256. If the name were trimmed before it is
  // measured, this one would shrink to 1 byte and pass.
  const std::string long_spaces = "a" + std::string(255, ' ');
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {std::string(255, 'n'), true},
      {std::string(256, 'n'), false},
      {long_spaces, false},  // 256 bytes, mostly white space
      {"   ", false},
      {"", false},
      {"\u3000", false},  // blank by Unicode's white space
      {" notes.txt ", true},
      {"a\tb", false},
      {"a\nb", false},
      {"a\x7f", false},
      {"a\u0085b", false},  // C1 control
      {"a\u00a0b", true},
      {"dir/file", false},
      {"dir\\file", false},
      {"Übersicht – 日本.txt", true},
      {"bad\xff", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure(c.name, "text/plain", 1, kDigest), c.ok ? "" : kInvalidFilename)
        << "name of " << c.name.size() << " bytes: " << c.name;
  }
}

TEST(AttachmentMetadata, MimeTypes) {
  for (const char* accepted : {"text/plain", "text/markdown", "text/csv", "image/png", "image/jpeg",
                               "image/gif", "image/webp"}) {
    EXPECT_EQ(failure("f", accepted, 1, kDigest), "") << accepted;
  }
  // Matching is exact: upper case, surrounding space, a charset parameter and the near miss
  // image/jpg are all refused.
  for (const char* refused : {"IMAGE/PNG", "Text/Plain", "image/jpg", "image/svg+xml",
                              "text/plain; charset=utf-8", " text/plain", "", "application/pdf"}) {
    EXPECT_EQ(failure("f", refused, 1, kDigest), kUnsupportedMimeType) << refused;
  }
}

TEST(AttachmentMetadata, SizeLimitsAreInclusive) {
  EXPECT_EQ(failure("f", "text/plain", 0, kDigest), kInvalidSize);
  EXPECT_EQ(failure("f", "text/plain", 1, kDigest), "");
  // The upper limit is 20 * 1024 * 1024 bytes.
  EXPECT_EQ(failure("f", "text/plain", 20'971'520, kDigest), "");
  EXPECT_EQ(failure("f", "text/plain", 20'971'521, kDigest), kInvalidSize);
}

TEST(AttachmentMetadata, DigestMessages) {
  // 63 digits are both odd in number and too few, and the odd count is what gets reported. The
  // even counts below reach the length message.
  EXPECT_EQ(failure("f", "text/plain", 1, std::string(63, 'a')), "Odd number of digits");
  EXPECT_EQ(failure("f", "text/plain", 1, std::string(62, 'a')), kInvalidDigestLength);
  EXPECT_EQ(failure("f", "text/plain", 1, std::string(66, 'a')), kInvalidDigestLength);
  EXPECT_EQ(failure("f", "text/plain", 1, ""), kInvalidDigestLength);
  EXPECT_EQ(failure("f", "text/plain", 1, std::string(64, 'A')), "");
  // Positions count from zero: a, b and c take 0 to 2, so g is at 3. The 60 zeros bring the length
  // to a valid 64.
  EXPECT_EQ(failure("f", "text/plain", 1, "abcg" + std::string(60, '0')),
            "Invalid character 'g' at position 3");
}

TEST(AttachmentMetadata, RulesApplyInOrder) {
  // Each line repairs one more field, so the message moves on from name to type to size to digest.
  EXPECT_EQ(failure("a/b", "image/jpg", 0, "x"), kInvalidFilename);
  EXPECT_EQ(failure("f", "image/jpg", 0, "x"), kUnsupportedMimeType);
  EXPECT_EQ(failure("f", "image/png", 0, "x"), kInvalidSize);
  EXPECT_EQ(failure("f", "image/png", 5, "x"), "Odd number of digits");
}

TEST(AttachmentDigest, HashesWholeFilesAndReportsMissingOnes) {
  testing::TempDir dir;
  const auto empty = dir.path() / "empty";
  std::ofstream(empty).close();
  auto hashed = sha256_file(empty);
  ASSERT_TRUE(hashed.has_value()) << hashed.error().message;
  EXPECT_EQ(*hashed, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // Longer than one read chunk, so the pieces must be joined in order.
  const auto large = dir.path() / "large";
  std::ofstream(large, std::ios::binary) << std::string(20000, 'a');
  hashed = sha256_file(large);
  ASSERT_TRUE(hashed.has_value());
  EXPECT_EQ(*hashed, support::encoding::sha256_hex(std::string(20000, 'a')));

  auto missing = sha256_file(dir.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  // The system's text for a missing file, without the path.
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

TEST(UnixTime, ClockBeforeTheEpochReadsAsZero) {
  using std::chrono::system_clock;
  const auto before = system_clock::time_point(std::chrono::seconds(-5));
  // Five seconds before the epoch would be -5000 ms; it is clamped to zero.
  EXPECT_EQ(millis_since_epoch(before), 0);
  EXPECT_EQ(seconds_since_epoch(before), 0);
  const auto later = system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  EXPECT_EQ(millis_since_epoch(later), 1'700'000'000'123);
  // The 123 ms are cut off.
  EXPECT_EQ(seconds_since_epoch(later), 1'700'000'000);
}

}  // namespace
}  // namespace orbivel_agent::store::attachments
