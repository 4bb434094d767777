/*
 * Pins the JSON form of permission modes, mode descriptors, the modes result, policy receipts and
 * the parameters for applying a policy. Most cases read a record through the shared helpers and
 * compare the rewritten text or the error. Receipts are also stored as text and read back to an
 * equal record, whereas the apply parameters are checked only on writing. Text output keeps
 * declaration order, while output through a JSON value has sorted keys.
 */
#include <gtest/gtest.h>

#include <limits>

#include "adapter_protocol/permission.hpp"
#include "record_cases.hpp"

namespace adapter_protocol::capabilities {
namespace {

using namespace testing;

TEST(PermissionRecords, Modes) {
  // Near misses are refused, since case, a hyphen for the underscore and a leading space all
  // count.
  for (const char* text : {R"("Ask")", R"("full-access")", R"(" ask")", R"("FULL_ACCESS")"}) {
    // Strips the JSON quotes to get the name the message repeats: `"Ask"` has 5 characters, so 3
    // are taken from index 1.
    const std::string inner = std::string(text).substr(1, std::string(text).size() - 2);
    EXPECT_EQ(from_value<PermissionMode>(text),
              "error unknown variant `" + inner + "`, expected `ask` or `full_access`");
  }
  // The one-key map with null is accepted as an alternative spelling and is written back as the
  // plain string.
  EXPECT_EQ(from_value<PermissionMode>(R"({"ask":null})"), R"(ok "ask")");
  EXPECT_EQ(from_value<PermissionMode>(R"({})"),
            "error invalid value: map, expected map with a single key");
  EXPECT_EQ(from_value<PermissionMode>(R"(1)"),
            "error invalid type: integer `1`, expected string or map");
  // Through the text reader a number is an expected-value error with a position, not the type
  // error of the value route.
  EXPECT_EQ(from_text<PermissionMode>(R"(1)"), "error expected value at line 1 column 1");
  EXPECT_EQ(from_text<PermissionMode>(R"("full_access")"), R"(ok "full_access")");
}

TEST(PermissionRecords, Descriptors) {
  // No rule ties the reason to supported: false without a reason reads fine, and a null reason is
  // dropped on writing. In the array form `["ask",true]` reports length 3 because
  // applicationBoundary, the next required field, is at position 3.
  const Case cases[] = {
      {R"({"mode":"ask","supported":true,"applicationBoundary":"none"})",
       R"(ok {"mode":"ask","supported":true,"applicationBoundary":"none"})"},
      {R"({"mode":"ask","supported":false,"reason":null,"applicationBoundary":"b","x":[1]})",
       R"(ok {"mode":"ask","supported":false,"applicationBoundary":"b"})"},
      {R"({"mode":"full_access","supported":false,"reason":"no","applicationBoundary":"b"})",
       R"(ok {"mode":"full_access","supported":false,"reason":"no","applicationBoundary":"b"})"},
      {R"({"mode":"ask","supported":true})", "error missing field `applicationBoundary`"},
      {R"({"mode":"ask","supported":true,"applicationBoundary":null})",
       "error invalid type: null, expected a string"},
      {R"({"mode":"ask","supported":"yes","applicationBoundary":"b"})",
       "error invalid type: string \"yes\", expected a boolean"},
      // The array form counts the position of the first missing required field; the optional
      // reason at position 2 is skipped over.
      {R"(["ask"])",
       "error invalid length 1, expected struct PermissionModeDescriptor with 4 elements"},
      {R"(["ask",true])",
       "error invalid length 3, expected struct PermissionModeDescriptor with 4 elements"},
      {R"(["ask",true,null])",
       "error invalid length 3, expected struct PermissionModeDescriptor with 4 elements"},
      {R"(["ask",true,null,"b"])",
       R"(ok {"mode":"ask","supported":true,"applicationBoundary":"b"})"},
      {R"(["ask",true,null,"b",1])", "error invalid length 5, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from_value_as_text<PermissionModeDescriptor>(c.input), c.expected) << c.input;
  }
  EXPECT_EQ(from_value<PermissionModeDescriptor>(
                R"({"mode":"ask","supported":false,"reason":"r","applicationBoundary":"b"})"),
            R"(ok {"applicationBoundary":"b","mode":"ask","reason":"r","supported":false})");
  // The extra element is worded differently from the value route: the text reader stops at the 1
  // in column 22 and calls it trailing characters, instead of giving the length 5.
  EXPECT_EQ(from_text<PermissionModeDescriptor>(R"(["ask",true,null,"b",1])"),
            "error trailing characters at line 1 column 22");
}

TEST(PermissionRecords, ModesResult) {
  EXPECT_EQ(from_value_as_text<PermissionModesResult>(R"({"modes":[]})"), R"(ok {"modes":[]})");
  // An empty list is a valid answer, but a missing one is not treated as empty.
  EXPECT_EQ(from_value_as_text<PermissionModesResult>(R"({})"), "error missing field `modes`");
  EXPECT_EQ(from_value_as_text<PermissionModesResult>("null"),
            "error invalid type: null, expected struct PermissionModesResult");
  EXPECT_EQ(from_value_as_text<PermissionModesResult>("[]"),
            "error invalid length 0, expected struct PermissionModesResult with 1 element");
}

TEST(PermissionRecords, Receipts) {
  // providerId and approvalBehavior are both missing; the earlier one in declaration order is
  // reported.
  EXPECT_EQ(from_value_as_text<PermissionPolicyReceipt>(
                R"({"mode":"ask","providerVersion":"1","executionScope":"s"})"),
            "error missing field `providerId`");
  // The strings must be present but may be empty; reading puts no rule on their content.
  EXPECT_EQ(
      from_value_as_text<PermissionPolicyReceipt>(
          R"({"mode":"ask","providerId":"","providerVersion":"","executionScope":"","approvalBehavior":""})"),
      R"(ok {"mode":"ask","providerId":"","providerVersion":"","executionScope":"","approvalBehavior":""})");

  // Filled by position, so reordering the struct's members would put these strings in the wrong
  // fields and also change the stored text checked below.
  const PermissionPolicyReceipt receipt{PermissionMode::full_access, "prov", "2.1", "scope",
                                        "never"};
  const std::string stored = json::write_text(receipt);
  EXPECT_EQ(
      stored,
      R"({"mode":"full_access","providerId":"prov","providerVersion":"2.1","executionScope":"scope","approvalBehavior":"never"})");
  // The same receipt through a value has its keys sorted, so the two outputs differ as strings
  // while holding the same data.
  EXPECT_EQ(
      json::to_text(json::to_value(receipt)),
      R"({"approvalBehavior":"never","executionScope":"scope","mode":"full_access","providerId":"prov","providerVersion":"2.1"})");
  EXPECT_EQ(json::read_text<PermissionPolicyReceipt>(stored).value(), receipt);
  // The extra object starts right after the stored text, so the column is its size plus one,
  // whatever the receipt's length.
  EXPECT_EQ(from_text<PermissionPolicyReceipt>(stored + "{}"),
            "error trailing characters at line 1 column " + std::to_string(stored.size() + 1));
  // Unlike the optional reason in a mode descriptor, every receipt field is required, so four
  // elements fail at the closing bracket in column 19.
  EXPECT_EQ(from_text<PermissionPolicyReceipt>(R"(["ask","a","b","c"])"),
            "error invalid length 4, expected struct PermissionPolicyReceipt with 5 elements at "
            "line 1 column 19");
}

TEST(PermissionRecords, ApplyParams) {
  // A revision of 0 is written out, not treated as absent.
  ApplyPermissionPolicyParams params{"p1", "/w", PermissionMode::ask, 0};
  EXPECT_EQ(json::to_text(json::to_value(params)),
            R"({"mode":"ask","providerSessionId":"p1","revision":0,"workspacePath":"/w"})");
  // The largest 64-bit value, 18446744073709551615, exceeds a signed 64-bit integer and cannot be
  // held exactly by a double, so this fails if the writer passes the revision through either.
  params.revision = std::numeric_limits<std::uint64_t>::max();
  params.mode = PermissionMode::full_access;
  EXPECT_EQ(
      json::to_text(json::to_value(params)),
      R"({"mode":"full_access","providerSessionId":"p1","revision":18446744073709551615,"workspacePath":"/w"})");
}

}  // namespace
}  // namespace adapter_protocol::capabilities
