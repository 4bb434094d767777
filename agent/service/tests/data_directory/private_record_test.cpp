// The agent's wording of the private read and write, on a record of its own.
#include "data_directory/private_record.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace orbivel_agent::data_directory {

struct SampleRecord {
  std::string text;
};

// The pointer is never read: its type picks the overload. The function stands in the record's own
// namespace, outside the unnamed one, where argument-dependent lookup can find it.
const support::json::RecordSpec<SampleRecord>& json_record(const SampleRecord*) {
  namespace json = support::json;
  // Static, because the caller gets a reference that must outlive the call.
  static const json::RecordSpec<SampleRecord> spec{
      "SampleRecord", {json::required<&SampleRecord::text>("text")}, json::UnknownFields::refuse};
  return spec;
}

namespace {

using orbivel_agent::testing::mode_of;
using orbivel_agent::testing::read_file;
using orbivel_agent::testing::TempDir;
using orbivel_agent::testing::write_file;

// A record file of exactly `size` bytes: {"text":"xxx..."}.
std::string record_of_size(std::size_t size) {
  // The text around the x's takes 11 bytes, 9 before and 2 after, so a size of 16384 gives 16373
  // x's. The size must be at least 11, or the unsigned subtraction wraps.
  return "{\"text\":\"" + std::string(size - 11, 'x') + "\"}";
}

TEST(PrivateRecord, WritesCompactJsonWithoutALineFeed) {
  TempDir dir;
  ASSERT_TRUE(write_private_json(dir / "r.json", SampleRecord{"a\"b"}, Replace::existing));
  EXPECT_EQ(read_file(dir / "r.json"), R"({"text":"a\"b"})");
  EXPECT_EQ(mode_of(dir / "r.json"), 0600);
  auto back = read_private_json<SampleRecord>(dir / "r.json");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, "a\"b");
}

// The default bound is inclusive: 16384 bytes are read and 16385 are refused. The bounded read
// moves the limit to 131072, again with a record of exactly that size.
TEST(PrivateRecord, ReadHonoursTheBound) {
  TempDir dir;
  write_file(dir / "r.json", record_of_size(16384));
  EXPECT_TRUE(read_private_json<SampleRecord>(dir / "r.json"));

  // The 0644 mode shows that the file is made private even when its size gets it refused.
  write_file(dir / "r.json", record_of_size(16385), 0644);
  auto too_large = read_private_json<SampleRecord>(dir / "r.json");
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message, "Agent settings record is too large");
  EXPECT_EQ(mode_of(dir / "r.json"), 0600);

  write_file(dir / "r.json", record_of_size(131072));
  EXPECT_TRUE(read_private_json_bounded<SampleRecord>(dir / "r.json", 131072));
}

// White space may follow the record, but nothing else may. Repeated, unknown and missing fields
// are refused, as is an empty file.
TEST(PrivateRecord, ReadRefusesWhatIsNotOneRecord) {
  TempDir dir;
  struct Case {
    const char* contents;
    bool ok;
  };
  const Case cases[] = {
      {"{\"text\":\"a\"} \n\t", true},
      {"{\"text\":\"a\"}x", false},
      {"{\"text\":\"a\",\"text\":\"b\"}", false},
      {"{\"text\":\"a\",\"other\":1}", false},
      {"{}", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents);
    write_file(dir / "r.json", c.contents, 0644);
    auto read = read_private_json<SampleRecord>(dir / "r.json");
    ASSERT_EQ(read.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(read.error().message, "Could not read saved Agent settings");
      // The message is the same for each of these refusals; the causes carry what lies behind it.
      EXPECT_FALSE(read.error().causes.empty());
    }
    EXPECT_EQ(mode_of(dir / "r.json"), 0600);
  }
}

TEST(PrivateRecord, ReadRefusesALinkEvenToAGoodRecord) {
  TempDir dir;
  write_file(dir / "target.json", "{\"text\":\"a\"}", 0644);
  std::filesystem::create_symlink(dir / "target.json", dir / "r.json");
  auto read = read_private_json<SampleRecord>(dir / "r.json");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "Agent settings must be a regular private file");
  // The mode of the target is unchanged, so narrowing the mode did not follow the link.
  EXPECT_EQ(mode_of(dir / "target.json"), 0644);
}

TEST(PrivateRecord, WriteRefusesARecordItsReaderWouldRefuse) {
  TempDir dir;
  // One byte over the default bound: 16374 x's and 11 bytes around them make 16385.
  SampleRecord big{std::string(16384 - 11 + 1, 'x')};
  auto written = write_private_json(dir / "r.json", big, Replace::existing);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Agent settings record is too large");
  EXPECT_FALSE(std::filesystem::exists(dir / "r.json"));
  // The same record passes once the caller raises the bound, so only its size was refused before.
  EXPECT_TRUE(write_private_json(dir / "r.json", big, Replace::existing, 131072));
}

TEST(PrivateRecord, WriteWithoutReplaceKeepsTheOldFile) {
  TempDir dir;
  write_file(dir / "r.json", "old");
  auto written = write_private_json(dir / "r.json", SampleRecord{"new"}, Replace::never);
  ASSERT_FALSE(written);
  EXPECT_EQ(read_file(dir / "r.json"), "old");
  // One entry in the directory means that the refused write left no temporary file beside the old
  // one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // A bare file name has no directory part, and the write refuses it instead of using the current
  // directory, even though replacing is allowed.
  auto bare = write_private_json("r.json", SampleRecord{"new"}, Replace::existing);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message, "Missing settings directory");
}

}  // namespace
}  // namespace orbivel_agent::data_directory
