/*
 * Pins down how turn and approval records are read from and written to JSON, down to the exact
 * error wording. Table rows pair an input with a result text: "ok" plus the record written back as
 * JSON, or "error" plus the reader's message. Inputs run through `from_value_as_text` give
 * messages without a position, while `from_text` adds the line and column. Parameter records that
 * are only sent are checked by turning them into a JSON value and then into text. Approval
 * decisions are checked in both directions, alone and nested inside actions.
 */
#include <gtest/gtest.h>

#include "adapter_protocol/approval.hpp"
#include "adapter_protocol/turn.hpp"
#include "record_cases.hpp"

namespace adapter_protocol::capabilities {
namespace {

using namespace testing;

// The status is kept as free text, so `Failed` comes back with its capital. A null `stopReason`
// reads as absent and is left out when written. The array form takes values in field order and may
// stop once the required ones are given: two values pass, one is too short, and five exceed the
// four fields.
TEST(TurnRecords, Notifications) {
  const Case turns[] = {
      {R"({"turnId":"t1","status":"failed"})", R"(ok {"turnId":"t1","status":"failed"})"},
      {R"({"turnId":"t1","status":"Failed"})", R"(ok {"turnId":"t1","status":"Failed"})"},
      {R"({"turnId":"t1","status":"completed","stopReason":null,"providerSessionId":"p1"})",
       R"(ok {"turnId":"t1","status":"completed","providerSessionId":"p1"})"},
      {R"({"status":"x"})", "error missing field `turnId`"},
      {R"({})", "error missing field `turnId`"},
      {R"({"turnId":"t1"})", "error missing field `status`"},
      {R"({"turnId":1,"status":"x"})", "error invalid type: integer `1`, expected a string"},
      {R"(["t1","completed"])", R"(ok {"turnId":"t1","status":"completed"})"},
      {R"(["t1"])", "error invalid length 1, expected struct TurnNotification with 4 elements"},
      {R"(["t1","s",null,"p",5])", "error invalid length 5, expected fewer elements in array"},
      {"null", "error invalid type: null, expected struct TurnNotification"},
  };
  // EXPECT_EQ does not end the test, so the rows after a wrong one still run.
  for (const Case& c : turns) EXPECT_EQ(from_value_as_text<TurnNotification>(c.input), c.expected);

  // `text` must be present but may be empty, and `channel` is not tied to a known set of names.
  // When several keys are missing, the message names the first in field order: {"channel":"c"}
  // lacks both `itemId` and `text` and reports `itemId`. `text` is the third field, so an array of
  // two values is too short.
  const Case contents[] = {
      {R"({"itemId":"i1","channel":"anything","text":"","providerSessionId":"p1"})",
       R"(ok {"itemId":"i1","channel":"anything","text":"","providerSessionId":"p1"})"},
      {R"({"itemId":"i1","text":"x"})", "error missing field `channel`"},
      {R"({"channel":"c"})", "error missing field `itemId`"},
      {R"({"itemId":"i1","channel":"c"})", "error missing field `text`"},
      {R"(["i1","c"])",
       "error invalid length 2, expected struct ContentNotification with 4 elements"},
      {R"(true)", "error invalid type: boolean `true`, expected struct ContentNotification"},
  };
  for (const Case& c : contents) {
    EXPECT_EQ(from_value_as_text<ContentNotification>(c.input), c.expected);
  }
}

TEST(TurnRecords, ClientInputList) {
  using Inputs = std::vector<TextInput>;
  EXPECT_EQ(from_text<Inputs>(R"([{"text":"hi","kind":"x"}])"), R"(ok [{"text":"hi"}])");
  // The second `"text"` key fills columns 14 to 19, so column 19 is its closing quote: the repeat
  // is refused before its value is read.
  EXPECT_EQ(from_text<Inputs>(R"([{"text":"a","text":"b"}])"),
            "error duplicate field `text` at line 1 column 19");
  // The missing key can only be known once the object closes, hence column 3, the position of the
  // inner brace.
  EXPECT_EQ(from_text<Inputs>(R"([{}])"), "error missing field `text` at line 1 column 3");
  EXPECT_EQ(from_text<Inputs>(R"(null)"),
            "error invalid type: null, expected a sequence at line 1 column 4");
  // A wrong container is refused at its opening brace before anything is consumed, which gives
  // column 0. The null above is consumed whole first and gives column 4.
  EXPECT_EQ(from_text<Inputs>(R"({"text":"a"})"),
            "error invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(from_text<Inputs>(R"([["one"]])"), R"(ok [{"text":"one"}])");
  EXPECT_EQ(from_text<Inputs>(R"([[]])"),
            "error invalid length 0, expected struct TextInput with 1 element at line 1 column 3");
}

// Going through a JSON value sorts the keys alphabetically, so the text does not follow the order
// of the initializers.
TEST(TurnRecords, ParamsAreSentWithSortedKeys) {
  // The model id is nullopt, and its key is left out instead of being written as null.
  const StartTurnParams params{
      "p1", "t1", {{"a"}, {"b"}}, std::nullopt, ReasoningSelection::keep()};
  EXPECT_EQ(
      json::to_text(json::to_value(params)),
      R"({"input":[{"text":"a"},{"text":"b"}],"providerSessionId":"p1","reasoning":{"kind":"keep"},"turnId":"t1"})");
  // An empty input list is still written as [], unlike an absent model id. When set, `modelId`
  // sorts between `input` and `providerSessionId`.
  const StartTurnParams empty{"p1", "t1", {}, "m", ReasoningSelection::model_default()};
  EXPECT_EQ(
      json::to_text(json::to_value(empty)),
      R"({"input":[],"modelId":"m","providerSessionId":"p1","reasoning":{"kind":"model_default"},"turnId":"t1"})");
  // Swapping the two strings would still compile; the expected text is what ties the first one to
  // `providerSessionId`.
  EXPECT_EQ(json::to_text(json::to_value(CancelTurnParams{"p", "t"})),
            R"({"providerSessionId":"p","turnId":"t"})");
}

// `actions` and `options` may be left out and then read as empty lists, which are written back as
// []. An explicit null is refused for both, yet accepted for the optional `toolCallId`. An
// action's `id` is either a string or an object with exactly one key, so {"deny":null} comes back
// as "deny".
TEST(ApprovalRecords, ApprovalRequests) {
  const char* all = "`allow_once`, `allow_for_session`, `deny`, `cancel_turn`";
  const Case cases[] = {
      {R"({"turnId":"t1","providerSessionId":"p1","title":"Run tests"})",
       R"(ok {"turnId":"t1","providerSessionId":"p1","title":"Run tests","actions":[],"options":[]})"},
      {R"({"turnId":"t1","title":"T","options":["allow_once","allow_for_session","deny"]})",
       R"(ok {"turnId":"t1","title":"T","actions":[],"options":["allow_once","allow_for_session","deny"]})"},
      {R"({"turnId":"t1","title":"T","actions":null})",
       "error invalid type: null, expected a sequence"},
      {R"({"turnId":"t1","title":"T","options":null})",
       "error invalid type: null, expected a sequence"},
      {R"({"turnId":"t1","title":"T","toolCallId":null})",
       R"(ok {"turnId":"t1","title":"T","actions":[],"options":[]})"},
      {R"({"turnId":"","title":"T","toolCallId":"c7","actions":[{"id":{"deny":null},"label":"No"},{"id":"allow_for_session","label":"Always","scopeDescription":"this repo"}]})",
       R"(ok {"turnId":"","title":"T","actions":[{"id":"deny","label":"No"},{"id":"allow_for_session","label":"Always","scopeDescription":"this repo"}],"options":[],"toolCallId":"c7"})"},
      {R"({"turnId":"t1","title":"T","actions":[{"id":"deny","label":"No"},{"id":"Allow once","label":"x"}]})",
       nullptr},
      {R"({"turnId":"t1","title":"T","actions":[{"label":"x"}]})", "error missing field `id`"},
      {R"({"turnId":"t1","title":"T","actions":[{}]})", "error missing field `id`"},
      {R"({"turnId":"t1","title":"T","actions":[{"id":"deny"}]})", "error missing field `label`"},
      {R"({"turnId":"t1","title":"T","actions":[{"id":{},"label":"x"}]})",
       "error invalid value: map, expected map with a single key"},
      {R"({"turnId":"t1","title":"T","actions":[{"id":{"deny":null,"x":null},"label":"x"}]})",
       "error invalid value: map, expected map with a single key"},
      {R"({"turnId":"t1","title":"T","actions":[{"id":5,"label":"x"}]})",
       "error invalid type: integer `5`, expected string or map"},
      {R"({"title":"T"})", "error missing field `turnId`"},
      {R"({"turnId":"t"})", "error missing field `title`"},
      {R"(["t1",null,"T",[["deny","No",null]],[],"c"])",
       R"(ok {"turnId":"t1","title":"T","actions":[{"id":"deny","label":"No"}],"options":[],"toolCallId":"c"})"},
      {R"(["t1",null])",
       "error invalid length 2, expected struct RequestApprovalParams with 6 elements"},
      {R"({"turnId":"t1","title":"T","actions":[["deny"]]})",
       "error invalid length 1, expected struct ApprovalAction with 3 elements"},
  };
  for (const Case& c : cases) {
    // A null expectation stands for the unknown-variant message, which is assembled here from the
    // list in `all`. The row with `Allow once` uses it.
    const std::string expected =
        c.expected ? c.expected
                   : std::string("error unknown variant `Allow once`, expected one of ") + all;
    // Printing the input identifies the failing row, since many rows share the same error text.
    EXPECT_EQ(from_value_as_text<RequestApprovalParams>(c.input), expected) << c.input;
  }
}

// Unlike in approval requests, `options` has no default here: leaving it out is an error, while an
// empty list is fine. The string "true" is not converted to a boolean. In array form an absent
// session id needs a null to hold its place, and six values are the upper limit.
TEST(ApprovalRecords, QuestionRequests) {
  const Case cases[] = {
      {R"({"turnId":"","providerSessionId":"p1","prompt":"Which?","options":[],"multiple":false,"allowCustom":true})",
       R"(ok {"turnId":"","providerSessionId":"p1","prompt":"Which?","options":[],"multiple":false,"allowCustom":true})"},
      {R"({"turnId":"","providerSessionId":"p1","prompt":"Which?","options":[],"multiple":false})",
       "error missing field `allowCustom`"},
      {R"({"turnId":"","prompt":"Which?","multiple":false,"allowCustom":true})",
       "error missing field `options`"},
      {R"({})", "error missing field `turnId`"},
      {R"({"turnId":""})", "error missing field `prompt`"},
      {R"({"turnId":"","prompt":"?","options":[],"multiple":"true","allowCustom":true})",
       "error invalid type: string \"true\", expected a boolean"},
      {R"(["t1",null,"Which?",["a","b"],false,false])",
       R"(ok {"turnId":"t1","prompt":"Which?","options":["a","b"],"multiple":false,"allowCustom":false})"},
      {R"(["t1",null,"Which?"])",
       "error invalid length 3, expected struct RequestQuestionParams with 6 elements"},
      {R"(["t1",null,"Which?",[],false,false,1])",
       "error invalid length 7, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from_value_as_text<RequestQuestionParams>(c.input), c.expected) << c.input;
  }
}

TEST(ApprovalRecords, Decisions) {
  EXPECT_EQ(json::to_text(json::to_value(ApprovalDecision::allow_for_session)),
            R"("allow_for_session")");
  // Checks the decision as a member of a reply object, where it stays a bare string.
  json::Object reply;
  reply.emplace("decision", json::to_value(ApprovalDecision::allow_for_session));
  EXPECT_EQ(json::to_text(json::Value(std::move(reply))), R"({"decision":"allow_for_session"})");

  // A client's answer is read from text.
  EXPECT_EQ(from_text<ApprovalDecision>(R"("deny")"), R"(ok "deny")");
  // The single-key object form is accepted on input but normalised to the plain string on output.
  EXPECT_EQ(from_text<ApprovalDecision>(R"({"cancel_turn":null})"), R"(ok "cancel_turn")");
  // Variant names are case-sensitive. Column 6 is the closing quote of "Deny", so the whole string
  // is read before it is judged.
  EXPECT_EQ(from_text<ApprovalDecision>(R"("Deny")"),
            "error unknown variant `Deny`, expected one of `allow_once`, `allow_for_session`, "
            "`deny`, `cancel_turn` at line 1 column 6");
  // Reading from text words this differently from reading a parsed value, where the number 5 as an
  // action `id` gives "invalid type: integer `5`, expected string or map".
  EXPECT_EQ(from_text<ApprovalDecision>(R"(7)"), "error expected value at line 1 column 1");
  // The first 20 characters are exactly "error expected value", so the comparison leaves out the
  // position that follows.
  EXPECT_EQ(from_text<ApprovalDecision>(R"({"deny":null,"x":null})").substr(0, 20),
            "error expected value");

  // One action has a scope and one does not, showing that `scopeDescription` disappears when empty
  // of a value. Here alphabetical order and field order give the same text.
  const std::vector<ApprovalAction> actions = {
      {ApprovalDecision::allow_for_session, "Always", "repo"},
      {ApprovalDecision::deny, "No", std::nullopt}};
  EXPECT_EQ(
      json::to_text(json::to_value(actions)),
      R"([{"id":"allow_for_session","label":"Always","scopeDescription":"repo"},{"id":"deny","label":"No"}])");
}

}  // namespace
}  // namespace adapter_protocol::capabilities
