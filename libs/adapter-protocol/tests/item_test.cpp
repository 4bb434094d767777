/*
 * Pins how an Item moves between JSON and memory, along two routes that should agree: straight
 * from text, and from a JSON value parsed beforehand. Both helpers fold the outcome into one
 * string, either "ok" with the item written back or "error" with the message, so a case compares a
 * single string. The cases cover accepted shapes, refusals, the positions and depth limit that the
 * text route adds, and which statuses count as finished.
 */
#include <gtest/gtest.h>

#include "adapter_protocol/item.hpp"
#include "support/json/parse.hpp"

namespace adapter_protocol::item {
namespace {

namespace json = support::json;

// Errors from this route end with a line and column, which the value route cannot supply.
std::string from_text(std::string_view text) {
  auto r = read_item_text(text);
  return r ? "ok " + write_item_text(*r) : "error " + r.error().message();
}

// The parse result is dereferenced unchecked, so inputs must be valid JSON; a syntax error belongs
// in a from_text case.
std::string from_value(std::string_view text) {
  auto r = read_item(*json::parse(text));
  return r ? "ok " + write_item_text(*r) : "error " + r.error().message();
}

constexpr std::string_view kStatuses =
    "expected one of `pending`, `running`, `completed`, `failed`, `cancelled`";

TEST(Item, NewItemWritesThreeKeys) {
  EXPECT_EQ(write_item_text(Item("a1", "turn", ItemStatus::running)),
            R"({"id":"a1","kind":"turn","status":"running"})");
}

TEST(Item, ReadsAndWritesBack) {
  // An absent or null optional is left out on writing, while 0, "" and [] are real bodies and
  // stay. Output order is fixed whatever the input order, and keys inside a body come out sorted.
  // A status may also be a one-key map holding null, and an array fills the fields by position.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"id":"a","kind":"k","status":"completed","presentation":null,"body":null})",
       R"(ok {"id":"a","kind":"k","status":"completed"})"},
      {R"({"body":0,"status":"failed","kind":"k","id":"a"})",
       R"(ok {"id":"a","kind":"k","status":"failed","body":0})"},
      {R"({"id":"a","kind":"k","status":"failed","body":""})",
       R"(ok {"id":"a","kind":"k","status":"failed","body":""})"},
      {R"({"id":"a","kind":"k","status":"failed","body":[]})",
       R"(ok {"id":"a","kind":"k","status":"failed","body":[]})"},
      {R"({"id":"a","kind":"k","status":{"cancelled":null},"timestamp":5})",
       R"(ok {"id":"a","kind":"k","status":"cancelled"})"},
      {R"({"id":"","kind":"","status":"pending","presentation":{"status":"s","title":"t","category":"c","subtitle":null}})",
       R"(ok {"id":"","kind":"","status":"pending","presentation":{"category":"c","title":"t","status":"s"}})"},
      {R"({"id":"a","kind":"k","status":"running","body":{"z":1,"a":[2]}})",
       R"(ok {"id":"a","kind":"k","status":"running","body":{"a":[2],"z":1}})"},
      {R"(["a","k","running"])", R"(ok {"id":"a","kind":"k","status":"running"})"},
  };
  for (const auto& [input, result] : cases) {
    EXPECT_EQ(from_value(input), result) << input;
    EXPECT_EQ(from_text(input), result) << input;
  }
}

// With several fields missing, the first in field order is named: `{"kind":"k"}` lacks both id and
// status and reports id.
TEST(Item, Refusals) {
  EXPECT_EQ(from_value(R"({"id":"a","kind":"k","status":"Completed"})"),
            "error unknown variant `Completed`, " + std::string(kStatuses));
  EXPECT_EQ(from_value(R"({"id":"a","kind":"k","status":"canceled"})"),
            "error unknown variant `canceled`, " + std::string(kStatuses));
  EXPECT_EQ(from_value(R"({"id":"a","kind":"k","status":3})"),
            "error invalid type: integer `3`, expected string or map");
  EXPECT_EQ(from_value(R"({"kind":"k"})"), "error missing field `id`");
  EXPECT_EQ(from_value(R"({"id":"a","kind":"k"})"), "error missing field `status`");
  EXPECT_EQ(from_value(R"({"id":"a","kind":"k","status":"running","presentation":{"title":"t"}})"),
            "error missing field `category`");
  // Three elements would do, since the last two fields are optional; the message still gives the
  // full count of 5.
  EXPECT_EQ(from_value(R"(["a","k"])"),
            "error invalid length 2, expected struct Item with 5 elements");
  EXPECT_EQ(from_value(R"({"id":1,"kind":"k","status":"running"})"),
            "error invalid type: integer `1`, expected a string");
}

TEST(Item, TextReaderRules) {
  // The first object ends at column 40, so after the space the second one opens at 42.
  EXPECT_EQ(from_text(R"({"id":"a","kind":"k","status":"running"} {"id":"b"})"),
            "error trailing characters at line 1 column 42");
  // The column is that of the closing quote of the repeated key, so the duplicate is refused
  // before its value is read.
  EXPECT_EQ(from_text(R"({"id":"a","id":"b","kind":"k","status":"running"})"),
            "error duplicate field `id` at line 1 column 14");
  EXPECT_EQ(from_text("{\"id\":\"a\",\n\"kind\":\"k\"}"),
            "error missing field `status` at line 2 column 11");
  EXPECT_EQ(from_text(R"({"id":"a","kind":"k","status":"canceled"})"),
            "error unknown variant `canceled`, " + std::string(kStatuses) + " at line 1 column 40");
  // The enclosing object counts as one level: 1 + 126 arrays are accepted, 1 + 127 are not. The
  // prefix before the arrays is 47 characters, so the 127th bracket sits at column 47 + 127 = 174.
  std::string deep = R"({"id":"a","kind":"k","status":"running","body":)" + std::string(126, '[') +
                     std::string(126, ']') + "}";
  EXPECT_EQ(from_text(deep).substr(0, 2), "ok");
  std::string too_deep = R"({"id":"a","kind":"k","status":"running","body":)" +
                         std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(from_text(too_deep), "error recursion limit exceeded at line 1 column 174");
}

TEST(Item, TerminalStatuses) {
  EXPECT_FALSE(is_terminal(ItemStatus::pending));
  EXPECT_FALSE(is_terminal(ItemStatus::running));
  EXPECT_TRUE(is_terminal(ItemStatus::completed));
  EXPECT_TRUE(is_terminal(ItemStatus::failed));
  EXPECT_TRUE(is_terminal(ItemStatus::cancelled));
}

}  // namespace
}  // namespace adapter_protocol::item
