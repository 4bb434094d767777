/*
 * Fixes the JSON form of the discovery records: the exact text the writers give, and what the
 * readers accept, refuse and report. Many AdapterModels cases take one constant text and edit a
 * value or insert keys, so the outcome can be traced to that edit. Records are read from an object
 * or from an array of values in key order, but are written as objects. Error cases search the
 * message for a fragment, so the rest of its wording may change freely.
 */
#include "agent_protocol_contracts/discovery.hpp"

#include <gtest/gtest.h>

#include <string>

namespace agent_protocol_contracts::discovery {
namespace {

// Serves both as expected output and as the template other tests edit. They search it for pieces
// such as "models":[] and expect errors at fixed columns, so a change to key order or spacing here
// breaks them too.
constexpr std::string_view kPendingText =
    R"({"schemaVersion":2,"id":"A","workspaceId":"W","revision":7,"modelDiscovery":"pending",)"
    R"("models":[],"defaultModelId":null,"attachmentCapabilities":null,"permissionModes":[],)"
    R"("checkedAt":null,"refreshing":false,"error":null})";

// Every field set, the embedded bridge records included.
AdapterModels full_snapshot() {
  // Values differ from those of a pending snapshot, so a field lost on the way out or back shows
  // up as a difference.
  AdapterModels m = AdapterModels::pending("codex", "ws-1", 42);
  m.model_discovery = ModelDiscovery::available;
  ModelDescriptor model;
  model.id = "m1";
  // The quotes force the writer to escape and the reader to undo it.
  model.display_name = "Model \"One\"";
  model.is_default = true;
  model.supports_reasoning_default = true;
  m.models.push_back(model);
  m.default_model_id = "m1";
  AttachmentCapabilities caps;
  caps.supported = true;
  caps.mime_types = {"image/png"};
  caps.max_count = 4;
  caps.max_total_bytes = 1 << 20;
  caps.max_file_bytes = 1 << 19;
  caps.max_image_pixels = 4096 * 4096;
  m.attachment_capabilities = caps;
  PermissionModeDescriptor mode;
  mode.supported = true;
  mode.application_boundary = "workspace";
  m.permission_modes.push_back(mode);
  // Too large for 32 bits, so a narrowed time would not survive the round trip.
  m.checked_at = 1767225600000;
  m.refreshing = true;
  m.error = DiscoveryError{"adapter.discovery_failed", "Discovery failed."};
  return m;
}

TEST(AdapterModels, PendingIsWrittenExactly) {
  // Compares the whole text, which also fixes the key order and that absent optionals are written
  // as null instead of being left out.
  EXPECT_EQ(write_adapter_models(AdapterModels::pending("A", "W", 7)), kPendingText);
}

TEST(AdapterModels, RoundTripsEveryField) {
  const AdapterModels m = full_snapshot();
  const std::string text = write_adapter_models(m);
  const auto back = read_adapter_models(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
  // Writing the value once more must give the same bytes, which also covers anything the equality
  // operator might not compare.
  EXPECT_EQ(write_adapter_models(*back), text);
}

TEST(AdapterModels, MissingAndNullOptionalsReadAsAbsent) {
  // Leaves out exactly the four keys that hold null in kPendingText: defaultModelId,
  // attachmentCapabilities, checkedAt and error.
  const std::string missing =
      R"({"schemaVersion":2,"id":"A","workspaceId":"W","revision":7,"modelDiscovery":"pending",)"
      R"("models":[],"permissionModes":[],"refreshing":false})";
  const auto a = read_adapter_models(missing);
  const auto b = read_adapter_models(kPendingText);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*a, *b);
  // The text does not remember that keys were missing; they come back as explicit nulls.
  EXPECT_EQ(write_adapter_models(*a), kPendingText);
}

TEST(AdapterModels, ArrayFormNeedsExactlyTwelveValues) {
  // Values are matched by position in the key order of kPendingText, from schemaVersion first to
  // error last.
  const std::string twelve = R"([2,"A","W",7,"pending",[],null,null,[],null,false,null])";
  const auto read = read_adapter_models(twelve);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, AdapterModels::pending("A", "W", 7));

  const auto eleven = read_adapter_models(R"([2,"A","W",7,"pending",[],null,null,[],null,false])");
  ASSERT_FALSE(eleven);
  EXPECT_NE(eleven.error().message().find(
                "invalid length 11, expected struct AdapterModels with 12 elements"),
            std::string::npos)
      << eleven.error().message();
  // An extra value gets a different report from a missing one: after the twelfth the reader
  // expects the closing bracket and calls what follows trailing characters.
  const auto thirteen =
      read_adapter_models(R"([2,"A","W",7,"pending",[],null,null,[],null,false,null,1])");
  ASSERT_FALSE(thirteen);
  EXPECT_NE(thirteen.error().message().find("trailing characters"), std::string::npos)
      << thirteen.error().message();
}

TEST(AdapterModels, ReadsModelDiscoveryFromTextOrUnitObject) {
  std::string text(kPendingText);
  // 9 is the length of "pending" with its quotes. The replacement names the variant as an object
  // key whose value is null.
  text.replace(text.find(R"("pending")"), 9, R"({"available":null})");
  const auto read = read_adapter_models(text);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->model_discovery, ModelDiscovery::available);

  std::string wrong_case(kPendingText);
  // Variant names are matched by exact case, so "Available" is not "available".
  wrong_case.replace(wrong_case.find(R"("pending")"), 9, R"("Available")");
  const auto refused = read_adapter_models(wrong_case);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("unknown variant `Available`"), std::string::npos)
      << refused.error().message();
}

TEST(AdapterModels, IntegersAndTypesAreStrict) {
  // Swaps the value of one key, cutting from behind its colon to the next comma or closing brace.
  // This works for values that contain neither, as in kPendingText, and for keys that are in the
  // text. For example, with("revision", "-1") turns "revision":7 into "revision":-1.
  auto with = [](std::string_view key, std::string_view value) {
    std::string text(kPendingText);
    const std::string needle = "\"" + std::string(key) + "\":";
    const std::size_t start = text.find(needle) + needle.size();
    const std::size_t end = text.find_first_of(",}", start);
    text.replace(start, end - start, value);
    return text;
  };
  // The two big numbers are 2^64 and 2^32, one past what a 64-bit revision and a 32-bit
  // schemaVersion can hold. Null is refused for the lists, the flag and the id, although the
  // optional fields take it.
  const std::pair<std::string, std::string> refused[] = {
      {"revision", "-1"},
      {"revision", "1.5"},
      {"revision", "\"7\""},
      {"revision", "18446744073709551616"},
      {"schemaVersion", "4294967296"},
      {"checkedAt", "-3"},
      {"models", "null"},
      {"permissionModes", "null"},
      {"refreshing", "null"},
      {"id", "null"},
      {"defaultModelId", "5"},
      {"error", "[]"},
  };
  for (const auto& [key, value] : refused) {
    EXPECT_FALSE(read_adapter_models(with(key, value))) << key << "=" << value;
  }
  // The reader checks just the type and range of the version, so 3 is read; the cache is what
  // turns it away.
  const auto v3 = read_adapter_models(with("schemaVersion", "3"));
  ASSERT_TRUE(v3);
  EXPECT_EQ(v3->schema_version, 3u);
  // 2^64 - 1, the largest revision that fits.
  EXPECT_TRUE(read_adapter_models(with("revision", "18446744073709551615")));
}

TEST(AdapterModels, KnownKeysGivenTwiceFailWhileUnknownOnesAreSkipped) {
  const std::string model_a = R"({"id":"m","displayName":"M","isDefault":false})";
  // Puts the given elements into the empty models array; 11 is the length of "models":[] as it
  // stands in the text.
  auto with_models = [](std::string_view models) {
    std::string text(kPendingText);
    text.replace(text.find(R"("models":[])"), 11, "\"models\":[" + std::string(models) + "]");
    return text;
  };
  // insert(1, ...) places the extra keys directly behind the opening brace, ahead of the known
  // ones.
  const std::string skipped[] = {
      // An unknown key repeated, with any values, at the top and inside an embedded record.
      std::string(kPendingText).insert(1, R"("x":{"deep":[1,{"y":2}]},"x":3,)"),
      with_models(R"({"id":"m","z":1,"displayName":"M","z":[],"isDefault":false})"),
      // Known names repeated inside an unknown key's value are not the record's keys.
      std::string(kPendingText).insert(1, R"("x":{"id":1,"id":2},)"),
  };
  for (const auto& text : skipped) {
    const auto read = read_adapter_models(text);
    ASSERT_TRUE(read) << text << " -> " << read.error().message();
  }
  EXPECT_EQ(read_adapter_models(
                with_models(R"({"id":"m","z":1,"displayName":"M","z":[],"isDefault":false})"))
                ->models.at(0)
                .display_name,
            "M");

  // A text that must fail and a fragment its error message must contain.
  struct Refused {
    std::string text;
    std::string message;
  };
  // The column is where the second key ends: the brace and "id":"B", fill columns 1 to 10,
  // "schemaVersion":2, fills 11 to 28, and the repeated "id" takes 29 to 32.
  std::string id_twice(kPendingText);
  id_twice.insert(1, "\"id\":\"B\",");
  std::string after_unknown(kPendingText);
  after_unknown.insert(1, "\"x\":1,\"x\":2,\n\"revision\":1,");
  // The last case repeats id inside an embedded model, behind an unknown repeat, so the search for
  // a known repeat has to look into nested records as well.
  const Refused refused[] = {
      // The parser's own report, position included, when the repeat is the only one.
      {id_twice, "duplicate field `id` at line 1 column 32"},
      // After an unknown repeat the known one is still found, at its own position.
      {after_unknown, "duplicate field `revision` at line 2 column 68"},
      {with_models(R"({"id":"m","displayName":"M","z":1,"z":2,"isDefault":false,"id":"n"})"),
       "duplicate field `id`"},
  };
  for (const auto& c : refused) {
    const auto read = read_adapter_models(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().message().find(c.message), std::string::npos)
        << c.text << " -> " << read.error().message();
  }
  // A real fault elsewhere is reported as such.
  std::string bad_revision(kPendingText);
  // The unknown repeat comes first, yet the message must be about the negative revision and not
  // about a duplicate.
  bad_revision.insert(1, R"("x":1,"x":2,)");
  bad_revision.replace(bad_revision.find("\"revision\":7"), 12, "\"revision\":-7");
  const auto read = read_adapter_models(bad_revision);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message().find("invalid"), std::string::npos) << read.error().message();
}

TEST(AdapterModels, OnlyWhiteSpaceMayFollow) {
  // These four characters are the white space JSON knows.
  EXPECT_TRUE(read_adapter_models(std::string(kPendingText) + " \t\r\n"));
  EXPECT_TRUE(read_adapter_models(" \n" + std::string(kPendingText)));
  EXPECT_FALSE(read_adapter_models(std::string(kPendingText) + "x"));
  // A second complete value is refused just like stray text.
  EXPECT_FALSE(read_adapter_models(std::string(kPendingText) + "{}"));
}

TEST(AdapterDescriptor, RoundTripsAndRequiresEveryKey) {
  const AdapterDescriptor d{"codex", "Codex", "Coding agent", {}};
  const std::string text = write_adapter_descriptor(d);
  EXPECT_EQ(
      text,
      R"({"harness":"codex","display_name":"Codex","description":"Coding agent","models":[]})");
  EXPECT_EQ(read_adapter_descriptor(text).value(), d);
  // The array form carries the same four values in key order.
  EXPECT_EQ(read_adapter_descriptor(R"(["codex","Codex","Coding agent",[]])").value(), d);

  const auto short_array = read_adapter_descriptor(R"(["codex","Codex","Coding agent"])");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().message().find("struct AdapterDescriptor with 4 elements"),
            std::string::npos)
      << short_array.error().message();
  // models has no default here: leaving it out is an error, unlike the optional keys of
  // AdapterModels.
  const auto no_models =
      read_adapter_descriptor(R"({"harness":"codex","display_name":"Codex","description":""})");
  ASSERT_FALSE(no_models);
  EXPECT_NE(no_models.error().message().find("missing field `models`"), std::string::npos);
  // A number is neither of the two accepted forms, and the message names the record that was
  // expected.
  const auto not_object = read_adapter_descriptor("7");
  ASSERT_FALSE(not_object);
  EXPECT_NE(not_object.error().message().find("struct AdapterDescriptor"), std::string::npos);
}

TEST(AdapterDescriptor, ListIsAnArrayInOrder) {
  const std::vector<AdapterDescriptor> list = {{"a", "A", "first", {}},
                                               {"b", "B", "second", {"m"}}};
  const std::string text = write_adapter_list(list);
  EXPECT_EQ(text.front(), '[');
  EXPECT_EQ(read_adapter_list(text).value(), list);
  EXPECT_EQ(write_adapter_list({}), "[]");
  // A single descriptor object is not taken as a list of one.
  EXPECT_FALSE(read_adapter_list(write_adapter_descriptor(list[0])));
}

TEST(DiscoveryError, RoundTripsAndNeedsTwoValues) {
  const DiscoveryError e{"adapter.unavailable", "The adapter is not installed."};
  const std::string text = write_discovery_error(e);
  EXPECT_EQ(text, R"({"code":"adapter.unavailable","message":"The adapter is not installed."})");
  EXPECT_EQ(read_discovery_error(text).value(), e);
  EXPECT_EQ(
      read_discovery_error(R"(["adapter.unavailable","The adapter is not installed."])").value(),
      e);
  // One value short of the two; the message gives the count that was needed.
  const auto one = read_discovery_error(R"(["adapter.unavailable"])");
  ASSERT_FALSE(one);
  EXPECT_NE(one.error().message().find("struct DiscoveryError with 2 elements"), std::string::npos)
      << one.error().message();
}

}  // namespace
}  // namespace agent_protocol_contracts::discovery
