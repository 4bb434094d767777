// Readers and writers of the package, runtime and catalog records.
#include <unistd.h>

#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "package_fixture.hpp"

namespace orbivel_adapter_manager::catalog {
namespace {

namespace json = support::json;
using testing::at;
using ::testing::HasSubstr;
using testing::parsed;
using ::testing::StartsWith;
using testing::text_of;
using testing::valid_package_value;

// Checks how package records are read from JSON text and written back as receipts. Most tests
// start from one valid package value, change it in place, turn it into text and hand that to the
// reader, so the JSON parser is part of what is tested. The refusal table drives a single
// parameterised test, where a row names the member to change, the new value and the start of the
// expected message. Later tests compare receipt text for member order and defaults, look up the
// external download, and read through a file descriptor with a byte limit.
struct ReaderCase {
  const char* name;
  std::vector<std::string_view> path;  // where `value` goes
  const char* value;                   // JSON text; nullptr removes the member
  const char* message;                 // what the reader's message starts with
};

// The class adds nothing to the parameter base. TEST_P runs under the suite name
// Messages/PackageReader, while the plain TEST entries below share the word but derive from
// ::testing::Test and have no parameter.
class PackageReader : public ::testing::TestWithParam<ReaderCase> {};

// Each row spoils a fresh copy of the valid package, so rows cannot affect one another and the
// reported message comes from that one change.
TEST_P(PackageReader, RefusesWithTheReaderMessage) {
  const ReaderCase& c = GetParam();
  json::Value v = valid_package_value();
  // The path must hold at least one name, because back() is called on it below.
  const auto& path = c.path;
  json::Value* parent = &v;
  // Stops one step short of the end, leaving parent at the object that holds the last name. For
  // {"compatibility", "bridge", "min"} it takes two steps and ends at bridge; for {"id"} it takes
  // none and parent stays at the root.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) parent = &(*parent)[path[i]];
  // A null pointer and the JSON text "null" are different cases: the first removes the member and
  // leads to "missing field", while the second stores a null, as the "entrypoint kind" row does to
  // get "invalid type: null".
  if (c.value == nullptr) {
    parent->if_object()->erase(path.back());
  } else {
    (*parent)[path.back()] = parsed(c.value);
  }
  // Going through text matters for numbers, since the parser decides whether a literal is an
  // integer or a floating value before the reader sees it.
  auto read = read_package_text(text_of(v));
  // Has to stop the test on an unexpected success, because the next line asks for the error.
  ASSERT_FALSE(read) << c.name;
  // Only the start is compared, so a row may give a short prefix such as "invalid value" and leave
  // the rest of the message free.
  EXPECT_THAT(read.error().message, StartsWith(c.message)) << c.name;
}

// Rows that replace a whole object keep its other members well formed, so that the intended fault
// is the one reported; keep this up when a required member is added. The width rows sit just past
// a type's limit: 4294967296 is 2^32, one more than 32 bits hold, and gives "invalid value",
// whereas 18446744073709551616 is 2^64, too large for any 64-bit integer, and is reported as
// floating. Variant names are matched by exact case, so "Browser" and "Bundled" are unknown.
INSTANTIATE_TEST_SUITE_P(
    Messages, PackageReader,
    ::testing::Values(
        ReaderCase{"package id missing", {"id"}, nullptr, "missing field `id`"},
        ReaderCase{"schema as fraction", {"schema_version"}, "2.0", "invalid type: floating"},
        ReaderCase{"archive_bytes negative", {"archive_bytes"}, "-1", "invalid value"},
        ReaderCase{
            "bridge missing", {"compatibility", "bridge"}, nullptr, "missing field `bridge`"},
        ReaderCase{"compatibility kind",
                   {"compatibility"},
                   "\"x\"",
                   "invalid type: string \"x\", expected struct Compatibility"},
        ReaderCase{"range kind",
                   {"compatibility", "grammar"},
                   "7",
                   "invalid type: integer `7`, expected struct VersionRange"},
        ReaderCase{"range min negative", {"compatibility", "bridge", "min"}, "-1", "invalid value"},
        ReaderCase{"range min too wide",
                   {"compatibility", "bridge", "min"},
                   "4294967296",
                   "invalid value"},
        ReaderCase{"range min fraction",
                   {"compatibility", "bridge", "min"},
                   "1.5",
                   "invalid type: floating"},
        ReaderCase{"capabilities kind",
                   {"compatibility", "required_host_capabilities"},
                   "{}",
                   "invalid type: map"},
        ReaderCase{"verification kind",
                   {"verification"},
                   "true",
                   "invalid type: boolean `true`, expected struct Verification"},
        ReaderCase{"sha256 missing", {"verification", "sha256"}, nullptr, "missing field `sha256`"},
        ReaderCase{"signature kind",
                   {"verification", "signature"},
                   "\"sig\"",
                   "invalid type: string \"sig\", expected struct Signature"},
        ReaderCase{"signature key missing",
                   {"verification", "signature"},
                   R"({"ed25519":"00"})",
                   "missing field `key_id`"},
        ReaderCase{"entrypoint kind",
                   {"entrypoint"},
                   "null",
                   "invalid type: null, expected struct Entrypoint"},
        ReaderCase{
            "entrypoint args missing", {"entrypoint", "args"}, nullptr, "missing field `args`"},
        ReaderCase{"authentication case",
                   {"authentication"},
                   R"(["Browser"])",
                   "unknown variant `Browser`, expected one of `browser`, `device_code`, "
                   "`api_key`"},
        ReaderCase{
            "authentication other", {"authentication"}, R"(["oauth"])", "unknown variant `oauth`"},
        ReaderCase{
            "runtime kind", {"runtime"}, "1", "invalid type: integer `1`, expected struct Runtime"},
        ReaderCase{"runtime required_files",
                   {"runtime", "required_files"},
                   nullptr,
                   "missing field `required_files`"},
        ReaderCase{"runtime environment_variable",
                   {"runtime", "environment_variable"},
                   nullptr,
                   "missing field `environment_variable`"},
        ReaderCase{"download kind",
                   {"runtime", "download"},
                   "\"u\"",
                   "invalid type: string \"u\", expected struct RuntimeDownload"},
        ReaderCase{"download bytes missing",
                   {"runtime", "download"},
                   R"({"url":"https://a","verification":{"sha256":"00"}})",
                   "missing field `bytes`"},
        ReaderCase{"download bytes negative",
                   {"runtime", "download"},
                   R"({"url":"https://a","bytes":-1,"verification":{"sha256":"00"}})",
                   "invalid value"},
        ReaderCase{"download bytes fraction",
                   {"runtime", "download"},
                   R"({"url":"https://a","bytes":1.5,"verification":{"sha256":"00"}})",
                   "invalid type: floating"},
        ReaderCase{
            "download bytes too wide",
            {"runtime", "download"},
            R"({"url":"https://a","bytes":18446744073709551616,"verification":{"sha256":"00"}})",
            "invalid type: floating"},
        ReaderCase{"preparation kind",
                   {"runtime", "preparation"},
                   "true",
                   "invalid type: boolean `true`, expected struct RuntimePreparation"},
        ReaderCase{
            "preparation unknown member",
            {"runtime", "preparation"},
            R"({"schema_version":1,"source":{"type":"bundled","path":"rt"},"format":"files","note":1})",
            "unknown field `note`, expected one of `schema_version`, `source`, `format`, "
            "`strip_prefix`, `executable_files`"},
        ReaderCase{
            "preparation schema too wide",
            {"runtime", "preparation"},
            R"({"schema_version":4294967296,"source":{"type":"bundled","path":"rt"},"format":"files"})",
            "invalid value"},
        ReaderCase{"preparation source missing",
                   {"runtime", "preparation"},
                   R"({"schema_version":1,"format":"files"})",
                   "missing field `source`"},
        ReaderCase{
            "executable_files null",
            {"runtime", "preparation"},
            R"({"schema_version":1,"source":{"type":"bundled","path":"rt"},"format":"files","executable_files":null})",
            "invalid type: null"},
        ReaderCase{
            "format spelling",
            {"runtime", "preparation"},
            R"({"schema_version":1,"source":{"type":"bundled","path":"rt"},"format":"tar.gz"})",
            "unknown variant `tar.gz`, expected one of `executable`, `zip`, `tar_gz`, "
            "`files`"},
        ReaderCase{"source kind",
                   {"runtime", "preparation"},
                   R"({"schema_version":1,"source":"rt","format":"files"})",
                   "invalid type: string \"rt\", expected internally tagged enum RuntimeSource"},
        ReaderCase{"source type missing",
                   {"runtime", "preparation"},
                   R"({"schema_version":1,"source":{"path":"rt"},"format":"files"})",
                   "missing field `type`"},
        ReaderCase{
            "source type case",
            {"runtime", "preparation"},
            R"({"schema_version":1,"source":{"type":"Bundled","path":"rt"},"format":"files"})",
            "unknown variant `Bundled`, expected `bundled` or `download`"},
        ReaderCase{
            "bundled with url",
            {"runtime", "preparation"},
            R"({"schema_version":1,"source":{"type":"bundled","path":"rt","url":"x"},"format":"files"})",
            "unknown field `url`, expected `path`"},
        ReaderCase{"bundled without path",
                   {"runtime", "preparation"},
                   R"({"schema_version":1,"source":{"type":"bundled"},"format":"files"})",
                   "missing field `path`"},
        ReaderCase{
            "download with path",
            {"runtime", "preparation"},
            R"({"schema_version":1,"source":{"type":"download","path":"rt","url":"https://a","bytes":1,"verification":{"sha256":"00"}},"format":"zip"})",
            "unknown field `path`, expected one of `url`, `bytes`, `verification`"}));

TEST(PackageReader, RepeatedMembersAreRefusedAtAnyDepth) {
  // These texts lack nearly all required members, yet the repeated one must be what is reported,
  // ahead of any "missing field". The repeats sit at the top level, inside preparation and inside
  // source. The second text repeats the same value, which shows that equal values do not excuse a
  // repeat.
  for (std::string_view text :
       {R"({"id":"a","id":"b"})", R"({"runtime":{"preparation":{"format":"zip","format":"zip"}}})",
        R"({"runtime":{"preparation":{"source":{"type":"bundled","type":"download"}}}})"}) {
    auto read = read_package_text(text);
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().message, StartsWith("duplicate field `")) << text;
  }
}

// Several changes are made to one value and read together, then the receipt shows the form each
// takes when written. Removed members and an explicit null both have to read as absent.
TEST(PackageReader, AbsentAndNullOptionalsReadAlikeAndWriteInTheirFixedForm) {
  json::Value v = valid_package_value();
  // Removing the version is not an error: it reads as 2, and the receipt then states it outright.
  v.if_object()->erase("schema_version");
  at(v, {"verification"}).if_object()->erase("signature");
  at(v, {"entrypoint"}).if_object()->erase("required_files");
  at(v, {"runtime", "download"}) = nullptr;
  // Unknown members are skipped here and at the top level, in contrast to preparation, where the
  // table above expects "unknown field `note`".
  at(v, {"runtime", "note"}) = "skipped";
  // Out of order and with a repeat on purpose; the receipt must list approvals once and then
  // questions once.
  at(v, {"compatibility", "required_host_capabilities"}) =
      parsed(R"(["questions","approvals","questions"])");
  at(v, {"extra"}) = parsed(R"({"any":[1,2]})");
  auto package = read_package_text(text_of(v));
  ASSERT_TRUE(package) << package.error().message;
  EXPECT_EQ(package->schema_version, 2u);
  EXPECT_FALSE(package->verification.signature);
  EXPECT_FALSE(package->runtime.download);

  const std::string receipt = receipt_text(*package);
  // Fixes the order of the leading members, so reordering the writer's output breaks this even
  // though the JSON would mean the same.
  EXPECT_THAT(receipt, StartsWith(R"({"schema_version":2,"id":"codex","provider":"codex",)"));
  EXPECT_THAT(receipt, HasSubstr(R"("required_host_capabilities":["approvals","questions"])"));
  // An absent signature is written as null and not left out.
  EXPECT_THAT(receipt, HasSubstr(R"("signature":null)"));
  // The empty string among the arguments has to survive as an argument of its own, and the
  // required_files removed from entrypoint comes back as an empty list.
  EXPECT_THAT(receipt, HasSubstr(R"("args":["--serve",""],"required_files":[])"));
  // The closing brace in the pattern pins required_files as the last member of its object, with
  // authentication following directly.
  EXPECT_THAT(receipt, HasSubstr(R"("required_files":["runtime/lib.so"]},"authentication")"));
  EXPECT_THAT(receipt, ::testing::Not(HasSubstr("note")));
  EXPECT_THAT(receipt, ::testing::Not(HasSubstr("extra")));
}

// The input gives its members in a shuffled order, with the source's type last, so the reader
// cannot depend on seeing the tag before the fields it governs.
TEST(PackageReader, PreparedRuntimeRoundTripsWithTheTagFirst) {
  json::Value v = valid_package_value();
  at(v, {"runtime", "preparation"}) = parsed(
      R"({"strip_prefix":null,"format":"tar_gz","source":{"bytes":7,"verification":{"sha256":"ab"},"url":"https://r","type":"download"},"schema_version":1})");
  auto package = read_package_text(text_of(v));
  ASSERT_TRUE(package) << package.error().message;
  const std::string receipt = receipt_text(*package);
  // The pattern shows three defaults at once: the missing signature becomes null, the null
  // strip_prefix is left out altogether, and the missing executable_files becomes an empty list.
  // An explicit null for executable_files is refused in the table above, so null and absent are
  // not interchangeable for that member.
  EXPECT_THAT(
      receipt,
      HasSubstr(
          R"("preparation":{"schema_version":1,"source":{"type":"download","url":"https://r","bytes":7,"verification":{"sha256":"ab","signature":null}},"format":"tar_gz","executable_files":[]})"));

  // Written and read again, the receipt is the same JSON value.
  auto again = read_package_text(receipt);
  ASSERT_TRUE(again);
  // Compares the JSON form and, on the next line, the records themselves, so a field that the
  // writer dropped but the record compares would still show up.
  EXPECT_EQ(package_value(*again), package_value(*package));
  EXPECT_EQ(*again, *package);
}

// The steps build on the same value, so their order matters: nothing declared, a direct download,
// a direct download beside a bundled preparation, the bundled preparation alone, and last a
// preparation whose source is a download.
TEST(PackageReader, ExternalDownloadComesFromWhicheverPlaceDeclaresIt) {
  json::Value v = valid_package_value();
  const auto download =
      parsed(R"({"url":"https://d","bytes":5,"verification":{"sha256":"cd","signature":null}})");
  EXPECT_FALSE(testing::package_of(v).runtime.external_download());

  at(v, {"runtime", "download"}) = download;
  auto official = testing::package_of(v).runtime.external_download();
  ASSERT_TRUE(official);
  EXPECT_EQ(official->url, "https://d");

  // A bundled source offers no download of its own, so adding it must not hide the one declared
  // directly under runtime.
  at(v, {"runtime", "preparation"}) =
      parsed(R"({"schema_version":1,"source":{"type":"bundled","path":"rt"},"format":"files"})");
  EXPECT_EQ(testing::package_of(v).runtime.external_download()->url, "https://d");

  // Leaves only the bundled preparation, for which there is nothing external to fetch.
  v.if_object()->find("runtime")->second.if_object()->erase("download");
  EXPECT_FALSE(testing::package_of(v).runtime.external_download());

  // Only the source is swapped; the schema version and format set earlier stay in place.
  at(v, {"runtime", "preparation", "source"}) =
      parsed(R"({"type":"download","url":"https://s","bytes":9,"verification":{"sha256":"ef"}})");
  auto source = testing::package_of(v).runtime.external_download();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->url, "https://s");
  EXPECT_EQ(source->bytes, 9u);
}

// The limit passed to the reader decides how much of the file counts, and what lies past it does
// not make the read fail.
TEST(PackageReader, FileReaderSeesOnlyItsBound) {
  const std::string receipt = receipt_text(testing::package_of(valid_package_value()));
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // The record is followed by 64 spaces and then text that is not JSON, so a limit can be set to
  // end inside the spaces.
  const std::string padded = receipt + std::string(64, ' ') + "garbage";
  ASSERT_EQ(std::fwrite(padded.data(), 1, padded.size(), file), padded.size());
  // The reader uses the descriptor directly and would not see bytes still held in the stdio
  // buffer.
  ASSERT_EQ(std::fflush(file), 0);
  // The descriptor still belongs to the stream, so fclose at the end closes both. Writing left the
  // shared offset at the end of the file, and reading moves it too, hence the seek back to the
  // start before each read.
  const int fd = fileno(file);

  ::lseek(fd, 0, SEEK_SET);
  // Ten bytes past the record are all spaces, which are accepted after the closing brace.
  EXPECT_TRUE(read_package_file(fd, receipt.size() + 10));  // the garbage is beyond the bound
  ::lseek(fd, 0, SEEK_SET);
  // One byte less drops the closing brace.
  EXPECT_FALSE(read_package_file(fd, receipt.size() - 1));  // cut off inside the record
  ::lseek(fd, 0, SEEK_SET);
  EXPECT_FALSE(read_package_file(fd, padded.size()));  // trailing characters
  std::fclose(file);
}

}  // namespace
}  // namespace orbivel_adapter_manager::catalog
