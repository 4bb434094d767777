// Runtime unpacking: the sink's rules, the four formats and the tree digest.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "archive_builder.hpp"
#include "orbivel_adapter_manager/payload/unpack.hpp"
#include "support/crypto/sha256.hpp"
#include "support/encoding/hex.hpp"

namespace orbivel_adapter_manager::payload {
namespace {

using catalog::RuntimeFormat;
using testing::TarMember;

// Reads the mode with lstat, so a symbolic link would report its own mode and not its target's.
// The mask drops the file type bits and keeps the permission bits: 0100700 becomes 0700.
std::uint32_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Each test owns a fresh temporary directory holding both the source artifact and the payload
// directory. The helpers return the error, or nothing when unpacking succeeded, so a false result
// means success throughout these tests.
class Unpack : public ::testing::Test {
 protected:
  std::filesystem::path payload() const { return temp_ / "payload"; }
  // The path "bin/tool" goes to unpack for all formats; the executable format uses it as the place
  // for its single file. A test that needs a smaller entry limit has to call this directly,
  // because the tar and zip helpers leave the limit at its default.
  std::optional<Error> run(RuntimeFormat format, const std::filesystem::path& artifact,
                           std::optional<std::string> strip = std::nullopt,
                           std::uint64_t max_entries = kMaxRuntimeEntries) {
    // The payload is emptied before each run, since one test may unpack many archives. A leftover
    // "README" from one case could otherwise change the outcome of the next.
    std::filesystem::remove_all(payload());
    std::filesystem::create_directories(payload());
    Sink sink(payload(), std::move(strip), max_entries);
    auto result = unpack(format, artifact, "bin/tool", sink);
    if (result) return std::nullopt;
    return result.error();
  }
  std::optional<Error> run_tar(const std::vector<TarMember>& members,
                               std::optional<std::string> strip = std::nullopt) {
    testing::write_file(temp_ / "rt.tar.gz", testing::tar_gz(members));
    return run(RuntimeFormat::tar_gz, temp_ / "rt.tar.gz", std::move(strip));
  }
  std::optional<Error> run_zip(const std::vector<testing::ZipMember>& members,
                               std::optional<std::string> strip = std::nullopt) {
    testing::write_zip(temp_ / "rt.zip", members);
    return run(RuntimeFormat::zip, temp_ / "rt.zip", std::move(strip));
  }

  testing::TempDir temp_;
};

// Each row is packed into its own tar.gz, and the order of its members matters: collisions are
// found against entries already seen. The comparison is on the outermost error message, while the
// full chain is printed only when an expected success fails.
TEST_F(Unpack, SinkRules) {
  struct Case {
    const char* name;
    std::vector<TarMember> members;
    std::optional<std::string> strip;
    const char* error;  // nullptr: succeeds
  };
  // With the prefix "pkg", "pkg/bin/tool" lands at "bin/tool" and the entry "pkg/" is accepted
  // without being a path of its own. The unicode row spells the same word with an upper-case and a
  // lower-case first letter, so ASCII folding alone would miss it. A directory entry may precede
  // its files, but a file may not become a parent later. The oversized row only declares
  // 4,294,967,297 bytes, one more than 4 GiB, so the declared size is enough for a refusal.
  const std::vector<Case> cases = {
      {"prefix root skipped",
       {{.name = "pkg/", .type = '5'}, {.name = "pkg/bin/tool", .data = "x", .mode = 0755}},
       "pkg",
       nullptr},
      {"prefix as a file",
       {{.name = "pkg", .data = "x"}},
       "pkg",
       "archive root must be a directory"},
      {"outside the prefix",
       {{.name = "other/x", .data = "x"}},
       "pkg",
       "unexpected runtime archive root"},
      {"case collision",
       {{.name = "README", .data = "a"}, {.name = "readme", .data = "b"}},
       std::nullopt,
       "duplicate, conflicting or case-colliding runtime path"},
      {"unicode case collision",
       {{.name = "\xC3\x89t\xC3\xA9", .data = "a"}, {.name = "\xC3\xA9t\xC3\xA9", .data = "b"}},
       std::nullopt,
       "duplicate, conflicting or case-colliding runtime path"},
      {"file then child",
       {{.name = "lib", .data = "a"}, {.name = "lib/x", .data = "b"}},
       std::nullopt,
       "duplicate, conflicting or case-colliding runtime path"},
      {"directory then files",
       {{.name = "lib/", .type = '5'},
        {.name = "lib/x", .data = "a"},
        {.name = "lib/y", .data = "b"}},
       std::nullopt,
       nullptr},
      {"same name twice",
       {{.name = "a", .data = "1"}, {.name = "a", .data = "2"}},
       std::nullopt,
       "duplicate runtime archive entry"},
      {"unsafe", {{.name = "a/../b", .data = "1"}}, std::nullopt, "unsafe runtime path"},
      {"symbolic link",
       {{.name = "l", .type = '2', .link = "/etc"}},
       std::nullopt,
       "runtime links and special files are unsupported"},
      {"hard link",
       {{.name = "h", .type = '1', .link = "a"}},
       std::nullopt,
       "runtime links and special files are unsupported"},
      {"global header",
       {{.name = "g", .type = 'g', .data = "9 a=b\nxx"}},
       std::nullopt,
       "runtime links and special files are unsupported"},
      {"not UTF-8", {{.name = "bad\xFF", .data = "1"}}, std::nullopt, "runtime path must be UTF-8"},
      {"over 4 GiB",
       {{.name = "big", .declared_size = 4'294'967'297ull}},
       std::nullopt,
       "runtime exceeds expanded size limit"},
  };
  for (const auto& c : cases) {
    auto error = run_tar(c.members, c.strip);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so the error is
      // dereferenced only when there is one.
      EXPECT_FALSE(error) << c.name << ": " << error->chain();
    } else {
      // This has to be an assertion: it leaves the test before the next line would dereference an
      // absent error.
      ASSERT_TRUE(error) << c.name;
      EXPECT_EQ(error->message, c.error) << c.name;
    }
  }
  // The prefix case is unpacked again because the loop's later rows have replaced its payload;
  // only now can the resulting tree be examined.
  EXPECT_FALSE(
      run_tar({{.name = "pkg/", .type = '5'}, {.name = "pkg/bin/tool", .data = "x"}}, "pkg"));
  EXPECT_TRUE(std::filesystem::is_regular_file(payload() / "bin/tool"));
}

TEST_F(Unpack, TarModesAndTruncation) {
  ASSERT_FALSE(run_tar({{.name = "a", .data = "1", .mode = 0644},
                        {.name = "b", .data = "2", .mode = 0755},
                        {.name = "c", .data = "3", .mode = 0500}}));
  // Archive modes are reduced to two outcomes, both for the owner alone: 0600 without execute
  // permission and 0700 with it. Thus 0644 loses its group and other bits, and 0500 gains owner
  // write.
  EXPECT_EQ(mode_of(payload() / "a"), 0600u);
  EXPECT_EQ(mode_of(payload() / "b"), 0700u);
  EXPECT_EQ(mode_of(payload() / "c"), 0700u);

  // The gzip stream is complete but the tar ends inside an entry's data.
  const std::string cut =
      testing::tar({{.name = "a", .data = std::string(3000, 'x')}}).substr(0, 1536);
  // The 1536 bytes kept are the 512-byte tar header and 1024 of the 3000 data bytes. Compressing
  // after the cut means decompression succeeds, so the shortfall must be noticed by comparing the
  // entry's size with the data received.
  testing::write_file(temp_ / "cut.tar.gz", testing::gzip(cut));
  auto error = run(RuntimeFormat::tar_gz, temp_ / "cut.tar.gz");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "runtime entry size mismatch");
}

TEST_F(Unpack, ZipEntriesModesAndRefusals) {
  // These modes carry the file type as well as the permissions: 040755 is a directory and 0100755
  // a regular file. The last member has no Unix mode at all and must still unpack as an ordinary
  // file.
  ASSERT_FALSE(run_zip({{.name = "pkg/", .unix_mode = 040755},
                        {.name = "pkg/bin/tool", .data = "#!", .unix_mode = 0100755},
                        {.name = "pkg/share/doc.txt", .data = "d", .unix_mode = 0100644},
                        {.name = "pkg/plain", .data = "p", .unix_mode = 0}},
                       "pkg"));
  EXPECT_EQ(mode_of(payload() / "bin/tool"), 0700u);
  EXPECT_EQ(mode_of(payload() / "share/doc.txt"), 0600u);
  // A mode of 0 gives neither a type nor permissions, and the result is a private, non-executable
  // file.
  EXPECT_EQ(mode_of(payload() / "plain"), 0600u);

  // A zip stores a symbolic link as an entry of type 0120000 whose data is the target, so it must
  // be recognised by its mode and not by its contents.
  auto error = run_zip({{.name = "link", .data = "/etc/passwd", .unix_mode = 0120777}});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "runtime links and special files are unsupported");
  error = run_zip({{.name = "A", .data = "1"}, {.name = "a", .data = "2"}});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "duplicate, conflicting or case-colliding runtime path");

  // The text starts with the signature of a local file header but has no zip structure after it.
  // Only the failure is checked, not its wording.
  testing::write_file(temp_ / "junk.zip", "PK\x03\x04 not really");
  EXPECT_TRUE(run(RuntimeFormat::zip, temp_ / "junk.zip"));
}

TEST_F(Unpack, ZipEntryCountIsCheckedBeforeAnyFileIsWritten) {
  std::vector<testing::ZipMember> members;
  // The bound is inclusive, so this makes 100,001 members, all with distinct names so that no
  // collision can be reported first.
  for (int i = 0; i <= 100'000; ++i)
    members.push_back({.name = "f" + std::to_string(i), .data = ""});
  auto error = run_zip(members);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "too many runtime entries");
  // Not even the earliest members may be on disk. A check made while extracting would give the
  // same message but leave files behind.
  EXPECT_TRUE(testing::tree(payload()).empty());
}

// Eleven directories against a limit of 10 show that entries without data count too. Here the
// limit is the sink's own, passed in by the test, so a small archive is enough to reach it.
TEST_F(Unpack, SinkCountsEveryEntry) {
  std::vector<TarMember> members;
  for (int i = 0; i < 11; ++i) members.push_back({.name = "d" + std::to_string(i), .type = '5'});
  testing::write_file(temp_ / "many.tar.gz", testing::tar_gz(members));
  auto error = run(RuntimeFormat::tar_gz, temp_ / "many.tar.gz", std::nullopt, 10);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "too many runtime entries");
}

TEST_F(Unpack, ExecutableAndFilesFormats) {
  testing::write_file(temp_ / "tool", "binary");
  ASSERT_FALSE(run(RuntimeFormat::executable, temp_ / "tool"));
  // The artifact is a single file with no archive mode to follow, and it becomes executable at the
  // path given by the fixture.
  EXPECT_EQ(mode_of(payload() / "bin/tool"), 0700u);

  testing::write_file(temp_ / "tree/bin/run", "r", std::filesystem::perms::owner_all);
  testing::write_file(temp_ / "tree/share/a.txt", "a");
  ASSERT_FALSE(run(RuntimeFormat::files, temp_ / "tree"));
  // The listing includes directories, so this also proves that nothing extra was created.
  EXPECT_EQ(testing::tree(payload()),
            (std::vector<std::string>{"bin", "bin/run", "share", "share/a.txt"}));
  EXPECT_EQ(mode_of(payload() / "bin/run"), 0700u);

  // The link is added to a tree that has just unpacked without error, so it is the only cause of
  // the refusal. Unpacking and digesting must agree on which trees they reject.
  std::filesystem::create_symlink("/etc/passwd", temp_ / "tree/share/link");
  auto error = run(RuntimeFormat::files, temp_ / "tree");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "bundled runtime links and special files are unsupported");
  EXPECT_EQ(tree_digest(temp_ / "tree").error().message,
            "bundled runtime links and special files are unsupported");

  // The root itself may not be a link, even to a real directory. The tree behind it still contains
  // the refused link, so the different message shows that the root is checked before its contents.
  std::filesystem::create_directory_symlink(temp_ / "tree", temp_ / "tree-link");
  EXPECT_EQ(run(RuntimeFormat::files, temp_ / "tree-link")->message,
            "bundled runtime must be a directory");
}

// An entry feeds the hash a JSON pair of its relative path and whether it is a directory. A file
// adds a byte of 1 when executable, its size as eight little-endian bytes, and its contents.
TEST(TreeDigest, FollowsTheDocumentedFeedAndIgnoresListingOrder) {
  testing::TempDir temp;
  testing::write_file(temp / "a/bin/tool", "abc", std::filesystem::perms::owner_all);
  std::string feed = "[\"bin\",true][\"bin/tool\",false]";
  feed += '\x01';
  // The explicit length of 8 is needed because the literal contains zero bytes; without it the
  // string would end after the first byte.
  feed += std::string("\x03\0\0\0\0\0\0\0", 8);
  feed += "abc";
  EXPECT_EQ(*tree_digest(temp / "a"),
            support::encoding::hex_encode(*support::crypto::sha256(feed)));
  // The root directory adds nothing to the feed, so an empty tree has the digest of zero bytes.
  std::filesystem::create_directories(temp / "empty");
  EXPECT_EQ(*tree_digest(temp / "empty"),
            support::encoding::hex_encode(*support::crypto::sha256(std::string_view())));

  // The same tree made in two different orders.
  const std::vector<std::string> names = {"zeta", "alpha", "Mid", "b/x", "b/a", "a.b", "a"};
  // The second tree is written from the end of the list: the first step creates "one/zeta" and
  // "two/a". Each file contains its own name, so both trees end up identical.
  for (std::size_t i = 0; i < names.size(); ++i) {
    testing::write_file(temp / "one" / names[i], names[i]);
    testing::write_file(temp / "two" / names[names.size() - 1 - i], names[names.size() - 1 - i]);
  }
  EXPECT_EQ(*tree_digest(temp / "one"), *tree_digest(temp / "two"));
  // Only the execute bit of one file changes, with names and contents untouched, so the digest
  // must cover that bit.
  std::filesystem::permissions(temp / "two/zeta", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  EXPECT_NE(*tree_digest(temp / "one"), *tree_digest(temp / "two"));
}

}  // namespace
}  // namespace orbivel_adapter_manager::payload
