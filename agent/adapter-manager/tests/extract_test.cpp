// Package archive extraction against hostile archives: every refusal has its exact message and
// nothing lands outside the destination.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "archive_builder.hpp"
#include "orbivel_adapter_manager/archive/extract.hpp"

namespace orbivel_adapter_manager::archive {
namespace {

using testing::TarMember;
using LongName = TarMember::LongName;

class Extract : public ::testing::Test {
 protected:
  // Extracts into work/payload and returns the error, if any.
  std::optional<Error> run(const std::string& archive_bytes, const ExtractLimits& limits = {}) {
    // The archive lies beside "work", not in it, so expect_contained can treat any other name
    // inside "work" or the temporary directory as a stray.
    const auto archive = temp_ / "package.tar.gz";
    testing::write_file(archive, archive_bytes);
    // Each run starts with an empty payload directory. Tests that call run several times would
    // otherwise meet files left by an earlier archive.
    std::filesystem::remove_all(payload());
    std::filesystem::create_directories(payload());
    int fd = ::open(archive.c_str(), O_RDONLY);
    auto result = extract(fd, payload(), limits);
    ::close(fd);
    if (result) return std::nullopt;
    return result.error();
  }
  std::filesystem::path payload() const { return temp_ / "work" / "payload"; }
  // Nothing may appear beside the payload, however hostile the archive.
  void expect_contained() const {
    // front() needs a non-empty listing, which holds once run has created the payload directory.
    // Call this after run.
    EXPECT_EQ(testing::tree(temp_ / "work").front(), "payload");
    for (const auto& p : testing::tree(temp_.path())) {
      EXPECT_TRUE(p == "package.tar.gz" || p.starts_with("work")) << p;
    }
  }

  testing::TempDir temp_;
};

// Archive modes are reduced to two private ones: 0700 for files with an execute bit and 0600 for
// the others. Directories named only inside a file's path, such as lib/x, are created on the way.
TEST_F(Extract, WritesFilesAndDirectoriesWithPrivateModes) {
  // Mode 0010 sets just the group's execute bit, and that is enough to make bin/other executable.
  // The name .package.json is accepted under docs, as it is reserved at the archive root. The
  // names of 120 and 150 characters exceed the 100-byte name field of a tar header, so they travel
  // in GNU and pax extensions.
  auto error = run(testing::tar_gz({
      {.name = "bin/", .type = '5'},
      {.name = "bin/tool", .data = "#!/bin/sh\n", .mode = 0755},
      {.name = "bin/other", .data = "x", .mode = 0010},
      {.name = "README.md", .data = "hello", .mode = 0644},
      {.name = "docs/.package.json", .data = "{}"},
      {.name = "lib/x/" + std::string(120, 'n'), .data = "gnu", .long_name = LongName::gnu},
      {.name = "lib/y/" + std::string(150, 'p'), .data = "pax", .long_name = LongName::pax},
  }));
  ASSERT_FALSE(error) << error->chain();
  auto mode = [&](const std::string& p) {
    struct stat st;
    ::stat((payload() / p).c_str(), &st);
    // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so one of
    // those left set would fail the comparison.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode("bin/tool"), 0700u);
  EXPECT_EQ(mode("bin/other"), 0700u);
  EXPECT_EQ(mode("README.md"), 0600u);
  EXPECT_EQ(mode("docs/.package.json"), 0600u);
  EXPECT_TRUE(std::filesystem::exists(payload() / "lib/x" / std::string(120, 'n')));
  EXPECT_TRUE(std::filesystem::exists(payload() / "lib/y" / std::string(150, 'p')));
  expect_contained();
}

TEST_F(Extract, HostileArchivesFailWithTheirMessage) {
  struct Case {
    const char* name;
    std::vector<TarMember> members;
    const char* message;
  };
  // The "long dot dot" case hides its bad component in a pax name, so the check has to run on the
  // resolved name and not on the short header field. The declared sizes are 4 GiB plus one byte,
  // 4294967296 + 1. In the last case "bin" already exists as a file, so the directory needed for
  // "bin/tool" cannot be made.
  const std::vector<Case> cases = {
      {"dot slash", {{.name = "./bin/tool", .data = "x"}}, "unsafe path component"},
      {"dot dot", {{.name = "a/../../etc/x", .data = "x"}}, "unsafe path component"},
      {"double slash", {{.name = "a//b", .data = "x"}}, "unsafe path component"},
      {"absolute", {{.name = "/etc/x", .data = "x"}}, "unsafe path component"},
      {"long dot dot",
       {{.name = "../" + std::string(150, 'a'), .data = "x", .long_name = LongName::pax}},
       "unsafe path component"},
      {"reserved receipt",
       {{.name = ".package.json", .data = "{}"}},
       "archive contains reserved receipt path"},
      {"reserved runtime reference",
       {{.name = ".runtime.json", .data = "{}"}},
       "archive contains reserved receipt path"},
      {"case collision",
       {{.name = "Bin/tool", .data = "a"}, {.name = "bin/tool", .data = "b"}},
       "duplicate or case-colliding archive path"},
      {"same path twice",
       {{.name = "a", .data = "1"}, {.name = "a", .data = "2"}},
       "duplicate or case-colliding archive path"},
      {"symbolic link",
       {{.name = "link", .type = '2', .link = "/etc/passwd"}},
       "archive links and special files are unsupported"},
      {"hard link",
       {{.name = "hard", .type = '1', .link = "a"}},
       "archive links and special files are unsupported"},
      {"global header first",
       {{.name = "pax_global_header", .type = 'g', .data = "9 a=b\nxx"}},
       "archive links and special files are unsupported"},
      {"contiguous file",
       {{.name = "c", .type = '7', .data = "x"}},
       "archive links and special files are unsupported"},
      {"sparse file",
       {{.name = "s", .type = 'S', .data = "x"}},
       "archive links and special files are unsupported"},
      {"fifo", {{.name = "f", .type = '6'}}, "archive links and special files are unsupported"},
      {"char device",
       {{.name = "d", .type = '3'}},
       "archive links and special files are unsupported"},
      {"over 4 GiB declared",
       {{.name = "big", .declared_size = 4'294'967'297ull}},
       "expanded archive exceeds size limit"},
      {"two entries over 4 GiB",
       {{.name = "d", .type = '5', .declared_size = 0},
        {.name = "big", .declared_size = 4'294'967'296ull + 1}},
       "expanded archive exceeds size limit"},
      {"file then child of it",
       {{.name = "bin", .data = "x"}, {.name = "bin/tool", .data = "y"}},
       "create directory"},
  };
  for (const auto& c : cases) {
    auto error = run(testing::tar_gz(c.members));
    ASSERT_TRUE(error) << c.name;
    // The comparison is by prefix, because a message such as "create directory" may go on with
    // details of the failing path.
    EXPECT_TRUE(error->message.starts_with(c.message)) << c.name << ": " << error->chain();
    expect_contained();
  }
}

TEST_F(Extract, DeclaredSizesAreCheckedBeforeAnythingIsWritten) {
  // Exactly 4 GiB declared passes the limit; the archive then ends inside that entry.
  auto error = run(testing::tar_gz({{.name = "exact", .declared_size = 4'294'967'296ull}}, false));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "extract package file");

  error = run(testing::tar_gz({{.name = "big", .declared_size = 4'294'967'297ull}}));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "expanded archive exceeds size limit");
  // The refusal has to come from the size in the header, before the file is created. A check made
  // while copying would leave a partial "big" behind.
  EXPECT_FALSE(std::filesystem::exists(payload() / "big"));
}

TEST_F(Extract, TruncatedArchivesFail) {
  // The header takes 512 bytes and the data 2000, padded to 2048. A cut at 1024 therefore leaves
  // the header and the first 512 bytes of data.
  const std::string whole = testing::tar({{.name = "a", .data = std::string(2000, 'a')}});
  // Cut inside the data: the file cannot be completed.
  auto error = run(testing::gzip(whole.substr(0, 1024)));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->chain(), "extract package file: unexpected end of archive");
  // Cut inside the gzip stream itself.
  const std::string compressed = testing::gzip(whole);
  error = run(compressed.substr(0, compressed.size() / 2));
  // Only failure is required here, since where the reader notices the damage depends on how the
  // compressed bytes fall.
  ASSERT_TRUE(error);
  // No end marker.
  error = run(testing::tar_gz({{.name = "a", .data = "x"}}, false));
  ASSERT_TRUE(error);
  // Entry "a" itself is complete, so the error comes from looking for the next entry and finding
  // the end of the stream.
  EXPECT_EQ(error->message, "invalid archive entry");
  // Not gzip at all.
  error = run("plain bytes, not an archive");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "invalid package archive");
}

TEST_F(Extract, EntryCountIsBounded) {
  EXPECT_EQ(ExtractLimits{}.max_entries, 100'000u);
  // Lowering only max_entries keeps the archive small, and the other limits stay at their
  // defaults.
  const ExtractLimits limits{.max_entries = 100};
  std::vector<TarMember> members;
  for (int i = 0; i < 100; ++i) {
    // The index gives ten directories with ten entries each, so 37 becomes d3/e7. The parents d0
    // to d9 have no entries of their own. If they were counted, the total of 110 would break the
    // limit of 100 in the second run, which must pass.
    members.push_back(
        {.name = "d" + std::to_string(i / 10) + "/e" + std::to_string(i % 10), .type = '5'});
  }
  // This is entry 101. It must be refused before its file is written, as the check on "one-more"
  // shows.
  members.push_back({.name = "one-more", .data = "x"});
  auto error = run(testing::tar_gz(members), limits);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "archive has too many entries");
  EXPECT_FALSE(std::filesystem::exists(payload() / "one-more"));

  // Back to exactly 100 entries, which is still allowed.
  members.pop_back();
  error = run(testing::tar_gz(members), limits);
  EXPECT_FALSE(error) << error->chain();
}

}  // namespace
}  // namespace orbivel_adapter_manager::archive
