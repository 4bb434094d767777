/*
 * Pins the JSON form of model descriptors, model lists, state updates, reasoning levels and
 * reasoning selections. Table rows pass through the shared helpers, which read a record and write
 * it back, so one expected string checks both directions. Value-based helpers give messages
 * without positions, and the text-based one adds line and column. Which helper a test picks also
 * decides whether keys are expected in declaration order or sorted.
 */
#include <gtest/gtest.h>

#include "adapter_protocol/model.hpp"
#include "adapter_protocol/reasoning.hpp"
#include "record_cases.hpp"

namespace adapter_protocol::capabilities {
namespace {

using namespace testing;

// The three kinds of field treat gaps differently. isDefault must be present,
// supportsReasoningDefault becomes false when absent but refuses null, and the two optional
// reasoning fields take null as absent. An empty options list is kept as [], so it stays distinct
// from no list at all. In the array form three elements are enough, because everything after
// isDefault may be left out.
TEST(ModelRecords, DescriptorReads) {
  const Case cases[] = {
      {R"({"id":"m1","displayName":"Model One","isDefault":true})",
       R"(ok {"id":"m1","displayName":"Model One","isDefault":true,"supportsReasoningDefault":false})"},
      {R"({"id":"m1","displayName":"Model One"})", "error missing field `isDefault`"},
      {R"({"id":"m1","displayName":"M","isDefault":false,"supportsReasoningDefault":null})",
       "error invalid type: null, expected a boolean"},
      {R"({"id":"m1","displayName":"M","isDefault":null})",
       "error invalid type: null, expected a boolean"},
      {R"({"id":"m1","displayName":"M","isDefault":false,"supportedReasoningOptions":null,"defaultReasoningOptionId":null})",
       R"(ok {"id":"m1","displayName":"M","isDefault":false,"supportsReasoningDefault":false})"},
      {R"({"id":"m1","displayName":"M","isDefault":false,"supportedReasoningOptions":[]})",
       R"(ok {"id":"m1","displayName":"M","isDefault":false,"supportedReasoningOptions":[],"supportsReasoningDefault":false})"},
      {R"({"unknown":{"a":[null]},"isDefault":true,"displayName":"M","id":"m1","supportsReasoningDefault":true,"defaultReasoningOptionId":"o1","supportedReasoningOptions":[{"optionId":"o1","level":"high","label":"High","configId":"c"}]})",
       R"(ok {"id":"m1","displayName":"M","isDefault":true,"supportedReasoningOptions":[{"optionId":"o1","level":"high","label":"High","configId":"c"}],"defaultReasoningOptionId":"o1","supportsReasoningDefault":true})"},
      {R"(["m1","Model One",false])",
       R"(ok {"id":"m1","displayName":"Model One","isDefault":false,"supportsReasoningDefault":false})"},
      {R"(["m1","Model One"])",
       "error invalid length 2, expected struct ModelDescriptor with 6 elements"},
      {R"(["m1","M",false,null,null,false,1])",
       "error invalid length 7, expected fewer elements in array"},
      {R"("m1")", "error invalid type: string \"m1\", expected struct ModelDescriptor"},
      // One bad option makes the whole descriptor unreadable.
      {R"({"id":"m1","displayName":"M","isDefault":false,"supportedReasoningOptions":[{"optionId":"o1","level":"extreme"}]})",
       "error unknown variant `extreme`, expected one of `default`, `none`, `minimal`, `low`, "
       "`medium`, `high`, `x_high`, `max`, `ultra`, `ultra_code`, `other`"},
  };
  for (const Case& c : cases) EXPECT_EQ(from_value_as_text<ModelDescriptor>(c.input), c.expected);
}

// Sorting reaches into nested objects too: the option's configId comes first although optionId is
// declared first. supportsReasoningDefault is written as false even though the input omits it.
TEST(ModelRecords, DescriptorAsAValueHasSortedKeys) {
  EXPECT_EQ(
      from_value<ModelDescriptor>(
          R"({"id":"m1","displayName":"M","isDefault":true,"supportedReasoningOptions":[{"optionId":"o","level":"low","configId":"c","label":"L"}],"defaultReasoningOptionId":"o"})"),
      R"(ok {"defaultReasoningOptionId":"o","displayName":"M","id":"m1","isDefault":true,"supportedReasoningOptions":[{"configId":"c","label":"L","level":"low","optionId":"o"}],"supportsReasoningDefault":false})");
}

TEST(ModelRecords, DescriptorTextReaderGivesPositions) {
  // Column 15 is the closing quote of the second "id" key.
  EXPECT_EQ(from_text<ModelDescriptor>(R"({"id":"m1","id":"m2"})"),
            "error duplicate field `id` at line 1 column 15");
  EXPECT_EQ(from_text<ModelDescriptor>("{\"id\":\"m1\",\n\"displayName\":5}"),
            "error invalid type: integer `5`, expected a string at line 2 column 15");
}

TEST(ModelRecords, ListResultAndStateUpdate) {
  EXPECT_EQ(from_value_as_text<ListModelsResult>(R"({"models":[]})"), R"(ok {"models":[]})");
  // The list has no default here, so a result without models is refused rather than read as empty.
  EXPECT_EQ(from_value_as_text<ListModelsResult>(R"({})"), "error missing field `models`");
  EXPECT_EQ(from_value_as_text<ListModelsResult>(R"({"models":null})"),
            "error invalid type: null, expected a sequence");
  // Reading does not cross-check the list: a repeated id, two defaults and a currentModelId that
  // matches no entry all come through, with the entries in their original order.
  EXPECT_EQ(
      from_value<ListModelsResult>(
          R"({"models":[{"id":"a","displayName":"A","isDefault":true},{"id":"a","displayName":"B","isDefault":true}],"currentReasoningOptionId":"r","currentModelId":"zz"})"),
      R"(ok {"currentModelId":"zz","currentReasoningOptionId":"r","models":[{"displayName":"A","id":"a","isDefault":true,"supportsReasoningDefault":false},{"displayName":"B","id":"a","isDefault":true,"supportsReasoningDefault":false}]})");
  // The outer array is the record by position and the inner one is its models field. An empty
  // outer array therefore lacks models and fails with length 0.
  EXPECT_EQ(from_value_as_text<ListModelsResult>(R"([[]])"), R"(ok {"models":[]})");
  EXPECT_EQ(from_value_as_text<ListModelsResult>(R"([])"),
            "error invalid length 0, expected struct ListModelsResult with 3 elements");

  EXPECT_EQ(from_value_as_text<StateUpdateNotification>(R"({"providerSessionId":"p"})"),
            "error missing field `models`");
  EXPECT_EQ(from_value_as_text<StateUpdateNotification>(R"({"models":[]})"),
            "error missing field `providerSessionId`");
  // Position 0 holds the session id, so the missing models field is at position 1, which is the
  // length reported.
  EXPECT_EQ(from_value_as_text<StateUpdateNotification>(R"(["p"])"),
            "error invalid length 1, expected struct StateUpdateNotification with 4 elements");
  EXPECT_EQ(from_value_as_text<StateUpdateNotification>(
                R"({"providerSessionId":"p","models":[],"currentModelId":null})"),
            R"(ok {"providerSessionId":"p","models":[]})");
}

TEST(ReasoningRecords, Levels) {
  // Matching is case-sensitive, and the message lists the accepted names in declaration order.
  const char* all =
      "unknown variant `X_HIGH`, expected one of `default`, `none`, `minimal`, `low`, `medium`, "
      "`high`, `x_high`, `max`, `ultra`, `ultra_code`, `other`";
  EXPECT_EQ(json::read<ReasoningLevel>(json::Value("x_high")).value(), ReasoningLevel::x_high);
  // Fixes the enumerator's number as well as its name: counting from default at 0, x_high is 6.
  // Inserting or reordering a level before it breaks this.
  EXPECT_EQ(static_cast<int>(json::read<ReasoningLevel>(json::Value("x_high")).value()), 6);
  // The enumerator carries a trailing underscore because `default` is a C++ keyword; the JSON name
  // has none.
  EXPECT_EQ(json::read<ReasoningLevel>(json::Value("default")).value(), ReasoningLevel::default_);
  EXPECT_EQ(json::read<ReasoningLevel>(json::Value("other")).value(), ReasoningLevel::other);
  EXPECT_EQ(json::read<ReasoningLevel>(json::Value("X_HIGH")).error().message(), all);
  // The 31 characters kept end just after the comma and space, so the list of accepted names is
  // not compared again.
  EXPECT_EQ(from_value<ReasoningLevel>(R"("xhigh")").substr(0, 31),
            "error unknown variant `xhigh`, ");
  // A level may also be a map with one key, whose value must be null. A payload such as 1 is
  // refused, and so is a map with no key.
  EXPECT_EQ(from_value<ReasoningLevel>(R"({"low":null})"), R"(ok "low")");
  EXPECT_EQ(from_value<ReasoningLevel>(R"({"low":1})"),
            "error invalid type: integer `1`, expected unit");
  EXPECT_EQ(from_value<ReasoningLevel>(R"({})"),
            "error invalid value: map, expected map with a single key");
  EXPECT_EQ(from_value<ReasoningLevel>(R"(3)"),
            "error invalid type: integer `3`, expected string or map");
  // The same 3 gives a different message by route: a parsed value is reported as a wrong type, the
  // text reader as an expected value at that column.
  EXPECT_EQ(from_text<ReasoningLevel>(R"(3)"), "error expected value at line 1 column 1");
  EXPECT_EQ(from_text<ReasoningLevel>(R"("ultra_code")"), R"(ok "ultra_code")");
}

TEST(ReasoningRecords, OptionDescriptors) {
  EXPECT_EQ(from_value_as_text<ReasoningOptionDescriptor>(R"({"optionId":"o1","level":"medium"})"),
            R"(ok {"optionId":"o1","level":"medium"})");
  EXPECT_EQ(from_value_as_text<ReasoningOptionDescriptor>(R"({"optionId":"o1"})"),
            "error missing field `level`");
  // Both required fields are missing here, and optionId is named because it is declared first.
  EXPECT_EQ(from_value_as_text<ReasoningOptionDescriptor>(R"({})"),
            "error missing field `optionId`");
  EXPECT_EQ(from_value_as_text<ReasoningOptionDescriptor>(R"(["o1"])"),
            "error invalid length 1, expected struct ReasoningOptionDescriptor with 4 elements");
  // The fourth element, configId, is optional, so a three-element array reads and the field is
  // left out on writing.
  EXPECT_EQ(from_value_as_text<ReasoningOptionDescriptor>(R"(["o1","high","High"])"),
            R"(ok {"optionId":"o1","level":"high","label":"High"})");
}

// The tag need not come first: `optionId` may precede `kind`. What happens to other fields depends
// on the tag: keep and model_default drop them unread, even a label of the wrong type, while
// option refuses an unknown one. An empty optionId reads successfully here;
// check_reasoning_selection is what refuses it. In the array form the tag is element 0 and lengths
// count only what follows, so `["keep","x"]` has length 1 and `["option"]` length 0.
TEST(ReasoningRecords, SelectionsReadFromText) {
  const Case cases[] = {
      {R"({"kind":"keep"})", R"(ok {"kind":"keep"})"},
      {R"({"kind":"keep","optionId":"x"})", R"(ok {"kind":"keep"})"},
      {R"({"optionId":"x","kind":"model_default","label":3})", R"(ok {"kind":"model_default"})"},
      {R"({"kind":"option","optionId":"o1"})", R"(ok {"kind":"option","optionId":"o1"})"},
      {R"({"optionId":"","kind":"option"})", R"(ok {"kind":"option","optionId":""})"},
      {R"({"kind":"option","optionId":"x","label":"y"})",
       "error unknown field `label`, expected `optionId` at line 1 column 39"},
      {R"({"kind":"option"})", "error missing field `optionId` at line 1 column 17"},
      {R"({"kind":"option","optionId":1})",
       "error invalid type: integer `1`, expected a string at line 1 column 29"},
      {R"({"kind":"option","optionId":"a","optionId":"b"})",
       "error duplicate field `optionId` at line 1 column 42"},
      {R"({"kind":"keep","kind":"keep"})", "error duplicate field `kind` at line 1 column 21"},
      {R"({"optionId":"x"})", "error missing field `kind` at line 1 column 16"},
      {R"({"kind":"Keep"})",
       "error unknown variant `Keep`, expected one of `keep`, `model_default`, `option` at line 1 "
       "column 14"},
      {R"({"kind":1})",
       "error invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {"null",
       "error invalid type: null, expected internally tagged enum ReasoningSelection at "
       "line 1 column 4"},
      {R"("keep")",
       "error invalid type: string \"keep\", expected internally tagged enum "
       "ReasoningSelection at line 1 column 6"},
      {R"(["option","o1"])", R"(ok {"kind":"option","optionId":"o1"})"},
      {R"(["keep"])", R"(ok {"kind":"keep"})"},
      {R"([])", "error missing field `kind` at line 1 column 2"},
      {R"(["keep","x"])",
       "error invalid length 1, expected 0 elements in sequence at line 1 column 12"},
      {R"(["option"])",
       "error invalid length 0, expected struct variant ReasoningSelection::Option with 1 element "
       "at line 1 column 10"},
      {R"(["option","a","b"])",
       "error invalid length 2, expected 1 element in sequence at line 1 column 18"},
  };
  // The input is streamed into the failure message so that the failing row can be identified.
  for (const Case& c : cases)
    EXPECT_EQ(from_text<ReasoningSelection>(c.input), c.expected) << c.input;
}

// keep and model_default carry no option, so nothing but the tag is written; optionId appears just
// for the option kind.
TEST(ReasoningRecords, SelectionsAreWrittenAsTaggedObjects) {
  EXPECT_EQ(json::to_text(json::to_value(ReasoningSelection::keep())), R"({"kind":"keep"})");
  EXPECT_EQ(json::to_text(json::to_value(ReasoningSelection::model_default())),
            R"({"kind":"model_default"})");
  EXPECT_EQ(json::to_text(json::to_value(ReasoningSelection::option("o"))),
            R"({"kind":"option","optionId":"o"})");
}

}  // namespace
}  // namespace adapter_protocol::capabilities
