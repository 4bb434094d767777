/*
 * Pins the JSON form of session records: the result of creating a session, the adapter state kept
 * as text, and the parameters sent to create, resume and close a session. Results and state are
 * read through the shared helpers and compared after being written back, while parameters are
 * checked only on writing. The state gets the closest look, with its integer range, round trips
 * through text, error positions and nesting limit.
 */
#include <gtest/gtest.h>

#include "adapter_protocol/session.hpp"
#include "record_cases.hpp"

namespace adapter_protocol::capabilities {
namespace {

using testing::from_text;
using testing::from_value;
using testing::from_value_as_text;
namespace json = support::json;

TEST(SessionRecords, CreateSessionResultReads) {
  // A local row type is enough because only the three reading helpers are brought in by name, not
  // the shared Case.
  struct Case {
    const char* input;
    // Absent models become an empty list that is always written, unlike in ListModelsResult, where
    // the field is required; null is refused in both. The current model and option ids are
    // optional, so null drops them. In the array form the id and the state are enough.
    const char* expected;
  } cases[] = {
      {R"({"providerSessionId":"p1","state":{"schemaVersion":1,"bytes":""}})",
       R"(ok {"providerSessionId":"p1","state":{"schemaVersion":1,"bytes":""},"models":[]})"},
      {R"({"providerSessionId":"p1","state":{"schemaVersion":1,"bytes":""},"models":null})",
       "error invalid type: null, expected a sequence"},
      {R"({"providerSessionId":"p1","state":{"schemaVersion":1,"bytes":""},"currentModelId":null,"capabilities":["x"]})",
       R"(ok {"providerSessionId":"p1","state":{"schemaVersion":1,"bytes":""},"models":[]})"},
      {R"({"providerSessionId":"p1","state":{"schemaVersion":1,"bytes":""},"models":[{"id":"m","displayName":"M","isDefault":true}],"currentModelId":"m","currentReasoningOptionId":"o"})",
       R"(ok {"providerSessionId":"p1","state":{"schemaVersion":1,"bytes":""},"models":[{"id":"m","displayName":"M","isDefault":true,"supportsReasoningDefault":false}],"currentModelId":"m","currentReasoningOptionId":"o"})"},
      {R"(["p1",{"schemaVersion":1,"bytes":"x"}])",
       R"(ok {"providerSessionId":"p1","state":{"schemaVersion":1,"bytes":"x"},"models":[]})"},
      {R"(["p1"])", "error invalid length 1, expected struct CreateSessionResult with 5 elements"},
      {R"({"providerSessionId":"p1"})", "error missing field `state`"},
      {R"({"providerSessionId":7,"state":{"schemaVersion":1,"bytes":""}})",
       "error invalid type: integer `7`, expected a string"},
      {R"({"providerSessionId":"p1","state":"s"})",
       "error invalid type: string \"s\", expected struct AdapterState"},
      {"null", "error invalid type: null, expected struct CreateSessionResult"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(from_value_as_text<CreateSessionResult>(c.input), c.expected);
}

// 4294967295 is 2^32 - 1, the largest version accepted. One more, or -1, is an invalid value: the
// right kind of number but out of range. A number with a decimal point is an invalid type, even
// 1.0, so whole-valued floats are not converted.
TEST(SessionRecords, AdapterStateVersionIsAnUnsigned32BitInteger) {
  EXPECT_EQ(from_value<AdapterState>(R"({"schemaVersion":4294967295,"bytes":""})"),
            R"(ok {"bytes":"","schemaVersion":4294967295})");
  EXPECT_EQ(from_value<AdapterState>(R"({"schemaVersion":4294967296,"bytes":""})"),
            "error invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(from_value<AdapterState>(R"({"schemaVersion":-1,"bytes":""})"),
            "error invalid value: integer `-1`, expected u32");
  EXPECT_EQ(from_value<AdapterState>(R"({"schemaVersion":1.5,"bytes":""})"),
            "error invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(from_value<AdapterState>(R"({"schemaVersion":1.0,"bytes":""})"),
            "error invalid type: floating point `1.0`, expected u32");
}

TEST(SessionRecords, AdapterStateStoredTextRoundTrips) {
  const AdapterState state{3, "abc"};
  // Declaration order puts schemaVersion first, whereas the value route sorts bytes ahead of it.
  EXPECT_EQ(json::write_text(state), R"({"schemaVersion":3,"bytes":"abc"})");
  EXPECT_EQ(json::read_text<AdapterState>(json::write_text(state)).value(), state);

  // Escapes and non-ASCII survive unchanged.
  const AdapterState odd{0, "line\n\"quoted\" \xc3\xa9 \\"};
  // Compares records rather than text, so the newline, quotes, backslash and two-byte UTF-8
  // character must come back byte for byte, however they are escaped in between.
  EXPECT_EQ(json::read_text<AdapterState>(json::write_text(odd)).value(), odd);

  // Whitespace around tokens, an unknown field with a nested value and any field order are
  // accepted, and none of it reaches the rewritten text.
  EXPECT_EQ(from_text<AdapterState>(" {\"bytes\":\"x\",\"extra\":[1,{}],\t\"schemaVersion\":2}"),
            R"(ok {"schemaVersion":2,"bytes":"x"})");
  // Whitespace after the object is allowed; other characters there are an error.
  EXPECT_EQ(from_text<AdapterState>("{\"schemaVersion\":1,\"bytes\":\"x\"} \n"),
            R"(ok {"schemaVersion":1,"bytes":"x"})");
  EXPECT_EQ(from_text<AdapterState>(R"([7,"b"])"), R"(ok {"schemaVersion":7,"bytes":"b"})");
}

TEST(SessionRecords, AdapterStateStoredTextRefusals) {
  // The object ends at column 31, so the stray x is at 32.
  EXPECT_EQ(from_text<AdapterState>("{\"schemaVersion\":1,\"bytes\":\"x\"}x"),
            "error trailing characters at line 1 column 32");
  // A missing field is known only once the object closes, so the column is that of the closing
  // brace.
  EXPECT_EQ(from_text<AdapterState>(R"({"bytes":"x"})"),
            "error missing field `schemaVersion` at line 1 column 13");
  EXPECT_EQ(from_text<AdapterState>(R"({})"),
            "error missing field `schemaVersion` at line 1 column 2");
  EXPECT_EQ(from_text<AdapterState>(R"({"schemaVersion":1})"),
            "error missing field `bytes` at line 1 column 19");
  // The repeat is refused at the closing quote of the second key, column 38, so neither value
  // silently wins.
  EXPECT_EQ(from_text<AdapterState>(R"({"bytes":"x","schemaVersion":1,"bytes":"y"})"),
            "error duplicate field `bytes` at line 1 column 38");
  EXPECT_EQ(
      from_text<AdapterState>(R"([1])"),
      "error invalid length 1, expected struct AdapterState with 2 elements at line 1 column 3");
  EXPECT_EQ(from_text<AdapterState>(R"("x")"),
            "error invalid type: string \"x\", expected struct AdapterState at line 1 column 3");
  // The input stops after 30 characters, and the error points at the last one read.
  EXPECT_EQ(from_text<AdapterState>(R"({"schemaVersion":1,"bytes":"x")"),
            "error EOF while parsing an object at line 1 column 30");

  // The deep value sits in an unknown field, which shows that skipped content counts toward the
  // nesting limit too. The object plus 126 arrays makes 127 levels and passes; one more array is
  // refused.
  std::string deep = "{\"schemaVersion\":1,\"bytes\":\"\",\"x\":" + std::string(126, '[') +
                     std::string(126, ']') + "}";
  EXPECT_EQ(from_text<AdapterState>(deep), R"(ok {"schemaVersion":1,"bytes":""})");
  deep = "{\"schemaVersion\":1,\"bytes\":\"\",\"x\":" + std::string(127, '[') +
         std::string(127, ']') + "}";
  // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
  // column open.
  EXPECT_EQ(from_text<AdapterState>(deep).rfind("error recursion limit exceeded at line 1", 0), 0u);
}

TEST(SessionRecords, ParamsAreSentWithSortedKeys) {
  // An unset model id is omitted rather than written as null, while the reasoning selection is
  // written even when it is keep.
  ResumeSessionParams resume{"p1", "/w", {1, "s"}, std::nullopt, ReasoningSelection::keep()};
  EXPECT_EQ(
      json::to_text(json::to_value(resume)),
      R"({"providerSessionId":"p1","reasoning":{"kind":"keep"},"state":{"bytes":"s","schemaVersion":1},"workspacePath":"/w"})");
  // Once set, modelId sorts ahead of the other keys, and the option selection adds its optionId
  // inside reasoning.
  resume.model_id = "m";
  resume.reasoning = ReasoningSelection::option("o1");
  EXPECT_EQ(
      json::to_text(json::to_value(resume)),
      R"({"modelId":"m","providerSessionId":"p1","reasoning":{"kind":"option","optionId":"o1"},"state":{"bytes":"s","schemaVersion":1},"workspacePath":"/w"})");

  // An empty workspace path is still written; being empty is not the same as being absent.
  const CreateSessionParams create{"", std::nullopt, ReasoningSelection::keep()};
  EXPECT_EQ(json::to_text(json::to_value(create)),
            R"({"reasoning":{"kind":"keep"},"workspacePath":""})");
  EXPECT_EQ(json::to_text(json::to_value(CloseSessionParams{"p9"})),
            R"({"providerSessionId":"p9"})");
}

}  // namespace
}  // namespace adapter_protocol::capabilities
