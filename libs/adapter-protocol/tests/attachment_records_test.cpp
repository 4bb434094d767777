/*
 * Pins the JSON form of the attachment records: what is accepted, the exact error text for what is
 * not, and what is written back. Most tables push an input through a helper that yields "ok" plus
 * the rewritten record, or "error" plus a message, so a single string comparison covers both
 * reading and writing. Records may arrive as objects or as positional arrays. The last test covers
 * the sending direction, where turn parameters become a JSON value and a path that cannot be
 * expressed as JSON text refuses the whole conversion.
 */
#include <gtest/gtest.h>

#include "adapter_protocol/attachment.hpp"
#include "record_cases.hpp"

namespace adapter_protocol::capabilities {
namespace {

using namespace testing;

TEST(AttachmentRecords, CapabilitiesRead) {
  // A missing mimeTypes reads as an empty list, but null is refused. 4294967296 is 2^32, one past
  // u32, and is still an integer, so it is a value error; 2^64 no longer fits an integer, turns
  // into a floating point number and is therefore a type error. For the array [true] the message
  // says length 2, not 1: position 1, mimeTypes, may be absent, so the first position that fails
  // is 2, maxCount. The trailing reason may be left off, but a ninth element is refused.
  const Case cases[] = {
      {R"({"supported":false,"maxCount":0,"maxTotalBytes":0,"maxFileBytes":0,"maxImagePixels":0,"imageOnlyTurns":false,"unsupportedReason":"No files."})",
       R"(ok {"supported":false,"mimeTypes":[],"maxCount":0,"maxTotalBytes":0,"maxFileBytes":0,"maxImagePixels":0,"imageOnlyTurns":false,"unsupportedReason":"No files."})"},
      {R"({"supported":true,"mimeTypes":null,"maxCount":1,"maxTotalBytes":1,"maxFileBytes":1,"maxImagePixels":0,"imageOnlyTurns":false})",
       "error invalid type: null, expected a sequence"},
      {R"({"supported":true,"maxCount":4294967296,"maxTotalBytes":1,"maxFileBytes":1,"maxImagePixels":0,"imageOnlyTurns":false})",
       "error invalid value: integer `4294967296`, expected u32"},
      {R"({"supported":true,"maxCount":1,"maxTotalBytes":18446744073709551615,"maxFileBytes":1,"maxImagePixels":0,"imageOnlyTurns":false,"future":1})",
       R"(ok {"supported":true,"mimeTypes":[],"maxCount":1,"maxTotalBytes":18446744073709551615,"maxFileBytes":1,"maxImagePixels":0,"imageOnlyTurns":false})"},
      {R"({"supported":true,"maxCount":1,"maxTotalBytes":18446744073709551616,"maxFileBytes":1,"maxImagePixels":0,"imageOnlyTurns":false})",
       "error invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"supported":true,"maxCount":1,"maxTotalBytes":1,"maxFileBytes":1,"maxImagePixels":null,"imageOnlyTurns":false})",
       "error invalid type: null, expected u64"},
      {R"({"supported":true,"maxCount":1,"maxTotalBytes":1,"maxFileBytes":1,"imageOnlyTurns":false})",
       "error missing field `maxImagePixels`"},
      {R"({"mimeTypes":[]})", "error missing field `supported`"},
      {R"([true])",
       "error invalid length 2, expected struct AttachmentCapabilities with 8 elements"},
      {R"([true,["text/plain"],1,2,3,4,true])",
       R"(ok {"supported":true,"mimeTypes":["text/plain"],"maxCount":1,"maxTotalBytes":2,"maxFileBytes":3,"maxImagePixels":4,"imageOnlyTurns":true})"},
      {R"([true,[],1,2,3,4,true,null,0])",
       "error invalid length 9, expected fewer elements in array"},
      {R"("x")", "error invalid type: string \"x\", expected struct AttachmentCapabilities"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from_value_as_text<AttachmentCapabilities>(c.input), c.expected) << c.input;
  }
  EXPECT_EQ(from_value_as_text<AttachmentCapabilitiesResult>(R"({})"),
            "error missing field `capabilities`");
  EXPECT_EQ(from_value_as_text<AttachmentCapabilitiesResult>(R"([])"),
            "error invalid length 0, expected struct AttachmentCapabilitiesResult with 1 element");
  // The error comes from the nested record and names its first missing required field; the absent
  // mimeTypes before it is no error.
  EXPECT_EQ(
      from_value_as_text<AttachmentCapabilitiesResult>(R"({"capabilities":{"supported":true}})"),
      "error missing field `maxCount`");
  // The duplicate is reported at the key, before its value is read: the first pair and its comma
  // fill columns 1 to 18, and the second key's closing quote is column 29.
  EXPECT_EQ(
      from_text<AttachmentCapabilities>(
          R"({"supported":true,"supported":false,"maxCount":1,"maxTotalBytes":1,"maxFileBytes":1,"maxImagePixels":0,"imageOnlyTurns":false})"),
      "error duplicate field `supported` at line 1 column 29");
}

TEST(AttachmentRecords, UnsupportedDeclarationIsWrittenExactly) {
  AttachmentCapabilities caps;
  // A default-constructed declaration is already unsupported with zero limits, so only the reason
  // is set. The empty MIME list is still written, unlike an unset reason, which is left out.
  caps.unsupported_reason = "This adapter has not advertised attachment support.";
  EXPECT_EQ(
      json::write_text(caps),
      R"({"supported":false,"mimeTypes":[],"maxCount":0,"maxTotalBytes":0,"maxFileBytes":0,"maxImagePixels":0,"imageOnlyTurns":false,"unsupportedReason":"This adapter has not advertised attachment support."})");
}

TEST(AttachmentRecords, References) {
  // A null width counts as absent and is not written back. -1 is an integer outside the range,
  // hence a value error, while 1.5 is a type error. In array form the trailing width and height
  // may be missing, so three elements fail at position 3, sizeBytes, and five are enough.
  const Case cases[] = {
      {R"({"id":"att_1","name":"a.png","mimeType":"image/png","sizeBytes":5,"width":null})",
       R"(ok {"id":"att_1","name":"a.png","mimeType":"image/png","sizeBytes":5})"},
      {R"({"id":"att_1","name":"a.png","mimeType":"image/png","sizeBytes":5,"width":2,"height":3})",
       R"(ok {"id":"att_1","name":"a.png","mimeType":"image/png","sizeBytes":5,"width":2,"height":3})"},
      {R"({"id":"a","name":"n","mimeType":"m","sizeBytes":-1})",
       "error invalid value: integer `-1`, expected u64"},
      {R"({"id":"a","name":"n","mimeType":"m","sizeBytes":1.5})",
       "error invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"a","name":"n","mimeType":"m","sizeBytes":1,"height":4294967296})",
       "error invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"a","name":"n","mimeType":"m"})", "error missing field `sizeBytes`"},
      {R"(["a","n","m"])", "error invalid length 3, expected struct AttachmentRef with 6 elements"},
      {R"(["a","n","m",1,2])",
       R"(ok {"id":"a","name":"n","mimeType":"m","sizeBytes":1,"width":2})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(from_value_as_text<AttachmentRef>(c.input), c.expected) << c.input;

  // A client's "attachments" list is read from its payload bytes.
  EXPECT_EQ(from_text<std::vector<AttachmentRef>>(
                R"([{"id":"a","name":"n","mimeType":"m","sizeBytes":1,"unknown":true}])"),
            R"(ok [{"id":"a","name":"n","mimeType":"m","sizeBytes":1}])");
}

TEST(AttachmentRecords, TurnParamsAreSentWithSortedKeys) {
  StartTurnWithAttachmentsParams params{
      "p1",         "t1",
      {{"look"}},   {{{"att_1", "a.png", "image/png", 5, 2, std::nullopt}, "/data/att_1.bin"}},
      std::nullopt, ReasoningSelection::keep()};
  auto value = start_turn_with_attachments_value(params);
  ASSERT_TRUE(value);
  // Keys are sorted at each level here, so mimeType comes before name, whereas a record written
  // directly keeps its declaration order. The unset height and the nullopt parameter leave no key
  // behind, not even a null.
  EXPECT_EQ(
      json::to_text(*value),
      R"({"attachments":[{"localPath":"/data/att_1.bin","reference":{"id":"att_1","mimeType":"image/png","name":"a.png","sizeBytes":5,"width":2}}],"input":[{"text":"look"}],"providerSessionId":"p1","reasoning":{"kind":"keep"},"turnId":"t1"})");

  // The byte 0xFF cannot occur in UTF-8, so this path has no JSON string form. The first
  // attachment is still good, yet the call returns an error and no partial value.
  params.attachments.push_back({{"att_2", "b", "text/plain", 1}, "/data/\xff.bin"});
  auto refused = start_turn_with_attachments_value(params);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace adapter_protocol::capabilities
