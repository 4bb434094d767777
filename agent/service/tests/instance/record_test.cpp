/*
 * Checks the JSON text of a Record and the file that holds it. encode() writes one fixed key
 * order, while reading accepts another order, unknown keys and some absent fields, so the expected
 * texts pin down the writer and a round trip ties the two together. In the file tests kRecordBound
 * is a limit shared by both sides: read_record() refuses a longer file and Lease::publish()
 * refuses to write one. padded() and record_of_size() produce sizes exactly at that limit and one
 * byte over.
 */
#include "instance/record.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <fstream>

#include "instance/lease.hpp"
#include "testing/temp_dir.hpp"

namespace orbivel_agent::instance {
namespace {

Record full_record() {
  Record record;
  record.event = "ready";
  record.configuration = "production";
  record.environment = "production";
  record.data_dir = "/d";
  record.database_path = "/d/agent.sqlite";
  record.local_addr = "127.0.0.1:5";
  record.listen_addr = "0.0.0.0:43100";
  record.lan_addresses = {"192.168.1.2:43100"};
  record.persistent_identity = true;
  record.owner_token = "o";
  // The four pairing values have no object of their own in the JSON: they stand at the top level,
  // after owner_token.
  record.pairing = {"127.0.0.1:5", "C", "f", "qzl1.t"};
  return record;
}

TEST(Record, IsWrittenCompactInItsKeyOrder) {
  EXPECT_EQ(*encode(full_record()),
            R"({"version":2,"event":"ready","configuration":"production",)"
            R"("environment":"production","data_dir":"/d","database_path":"/d/agent.sqlite",)"
            R"("local_addr":"127.0.0.1:5","listen_addr":"0.0.0.0:43100",)"
            R"("lan_addresses":["192.168.1.2:43100"],"persistent_identity":true,)"
            R"("owner_token":"o","addr":"127.0.0.1:5","cert_pem":"C","fingerprint":"f",)"
            R"("token":"qzl1.t"})");
  // Absence is written in three ways: the two addresses become null, an empty list stays [], and
  // owner_token loses its key altogether.
  Record bare = full_record();
  bare.local_addr.reset();
  bare.listen_addr.reset();
  bare.owner_token.reset();
  bare.lan_addresses.clear();
  EXPECT_EQ(*encode(bare),
            R"({"version":2,"event":"ready","configuration":"production",)"
            R"("environment":"production","data_dir":"/d","database_path":"/d/agent.sqlite",)"
            R"("local_addr":null,"listen_addr":null,"lan_addresses":[],)"
            R"("persistent_identity":true,"addr":"127.0.0.1:5","cert_pem":"C",)"
            R"("fingerprint":"f","token":"qzl1.t"})");
  Record invalid = full_record();
  // The byte 0xff can't occur in UTF-8, so this path can't become JSON text and encode() has to
  // fail.
  invalid.data_dir = "/d\xff";
  EXPECT_FALSE(encode(invalid));
}

TEST(Record, ReadsInAnyOrderWithDefaultsAndUnknownKeys) {
  auto record = support::json::read_text<Record>(
      R"({"token":"t","addr":"a","extra":{"x":1},"cert_pem":"c","fingerprint":"f","version":1,)"
      R"("event":"attached","configuration":"c","environment":"e","data_dir":"/d",)"
      R"("database_path":"/d/db","local_addr":null})");
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->version, 1u);
  EXPECT_EQ(record->event, "attached");
  EXPECT_EQ(record->local_addr, std::nullopt);
  EXPECT_TRUE(record->lan_addresses.empty());
  EXPECT_FALSE(record->persistent_identity);
  EXPECT_EQ(record->pairing.token, "t");

  auto round = support::json::read_text<Record>(*encode(full_record()));
  ASSERT_TRUE(round);
  EXPECT_EQ(*encode(*round), *encode(full_record()));

  std::string without_token = *encode(full_record());
  // The token is the last key, so cutting from its comma and closing the brace leaves valid JSON.
  // The quote before the name keeps the search from stopping at "owner_token".
  without_token.replace(without_token.find(R"(,"token")"), std::string::npos, "}");
  auto missing = support::json::read_text<Record>(without_token);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("missing field `token`"))
      << missing.error().message();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The record's own text padded with trailing spaces (which JSON allows) to `size` bytes.
std::string padded(std::size_t size) {
  std::string text = *encode(full_record());
  text.resize(size, ' ');
  return text;
}

TEST(RecordFile, ReadsUpToItsBound) {
  testing::TempDir dir;
  auto path = dir / "agent.runtime.json";
  // A missing file is no error: the read succeeds and holds no record.
  auto none = read_record(path);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  write_file(path, padded(kRecordBound));
  auto at_bound = read_record(path);
  ASSERT_TRUE(at_bound) << at_bound.error().chain();
  ASSERT_TRUE(*at_bound);
  EXPECT_EQ((*at_bound)->pairing.cert_pem, "C");

  write_file(path, padded(kRecordBound + 1));
  auto over = read_record(path);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Local Agent record is too large");

  write_file(path, "{\"version\":2}");
  auto invalid = read_record(path);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "Invalid local Agent record");
  ASSERT_FALSE(invalid.error().causes.empty());
  EXPECT_TRUE(invalid.error().causes[0].starts_with("missing field `event`"));
}

// A record whose JSON is exactly `size` bytes, grown through its certificate text.
Record record_of_size(std::size_t size) {
  Record record = full_record();
  std::size_t base = encode(record)->size();
  // base already counts the one-byte certificate "C", and each further C adds one byte. With a
  // base of 400 and a size of 1000 the text gets 601 characters, 600 more than before. A size
  // under base could wrap the unsigned subtraction.
  record.pairing.cert_pem = std::string(1 + size - base, 'C');
  EXPECT_EQ(encode(record)->size(), size);
  return record;
}

TEST(RecordFile, PublishingKeepsWithinTheBoundOfItsReaders) {
  testing::TempDir dir;
  auto path = dir / "agent.runtime.json";
  Lease lease(path, support::files::UniqueFd(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC)));

  ASSERT_TRUE(lease.publish(record_of_size(kRecordBound)));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The record holds tokens, so just the file's owner may read or write it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The file is the encoded record and nothing more; a newline added by publish() would put it
  // over the bound.
  EXPECT_EQ(static_cast<std::size_t>(info.st_size), kRecordBound);
  auto back = read_record(path);
  ASSERT_TRUE(back && *back);

  auto too_large = lease.publish(record_of_size(kRecordBound + 1));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message, "Local Agent record is too large");
  EXPECT_EQ(std::filesystem::file_size(path), kRecordBound);  // the old record stays
  // A refused publish must not leave a temporary file behind either.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
}

}  // namespace
}  // namespace orbivel_agent::instance
