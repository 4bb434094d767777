/*
 * Tests the line framing of the bridge protocol, where one JSON value travels on one line of
 * limited size. Decoding first checks the frame (size and line breaks), then the JSON, then
 * duplicate keys, and each stage has its own error. Encoding does the reverse: it writes compact
 * text with sorted keys, appends the line feed and refuses what would not fit or is not valid
 * UTF-8. Both sides are held to the same limit, so the boundary tests go one byte either side of
 * it.
 */
#include <gtest/gtest.h>

#include <string>

#include "adapter_protocol/framing.hpp"
#include "support/json/write.hpp"

namespace adapter_protocol::framing {
namespace {

namespace json = support::json;

// "ok <compact text>" or "error <message>", as the conformance driver prints a decoded line.
std::string decoded(std::string_view line, std::size_t limit = kBridgeLineLimit) {
  auto v = decode_line(line, limit);
  if (!v) return "error " + std::string(error::message(v.error()));
  return "ok " + json::to_text(*v);
}

TEST(DecodeLine, FramingAndJsonCases) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "error bridge frame is malformed"},
      {"\n", "error bridge JSON is malformed"},
      {" \t\r\n", "error bridge JSON is malformed"},
      {"{\"a\":1}\r\n", "ok {\"a\":1}"},
      {"{\"a\":1}", "ok {\"a\":1}"},
      {"{\"a\":\n1}", "error bridge frame is malformed"},
      {"{\"a\":1}\n\n", "error bridge frame is malformed"},
      {"{\"a\":1} \t \n", "ok {\"a\":1}"},
      {"{\"a\":1} x\n", "error bridge JSON is malformed"},
      {"{\"a\":1}{}", "error bridge JSON is malformed"},
      {"{\"a\":1,\"a\":2}", "error bridge JSON contains a duplicate object key"},
      {"{\"x\":{\"a\":1,\"a\":1}}", "error bridge JSON contains a duplicate object key"},
      {"[{\"a\":1,\"a\":1}]", "error bridge JSON contains a duplicate object key"},
      {"[{\"a\":1},{\"a\":2}]", "ok [{\"a\":1},{\"a\":2}]"},
      {"{\"a\":{\"a\":1}}", "ok {\"a\":{\"a\":1}}"},
      {"{\"a\":1,\"\\u0061\":2}", "error bridge JSON contains a duplicate object key"},
      {"{\"b\":1,\"a\":2}", "ok {\"a\":2,\"b\":1}"},
      {"18446744073709551615", "ok 18446744073709551615"},
      {"18446744073709551616", "ok 1.8446744073709552e19"},
      {"-9223372036854775808", "ok -9223372036854775808"},
      {"-9223372036854775809", "ok -9.223372036854776e18"},
      {"1e400", "error bridge JSON is malformed"},
      {"\"\\ud800\"", "error bridge JSON is malformed"},
      {"\"\xff\"", "error bridge JSON is malformed"},
      {"\"a\x01\"", "error bridge JSON is malformed"},
      {"\"\\q\"", "error bridge JSON is malformed"},
      {"\"line\\nbreak\"", "ok \"line\\nbreak\""},
  };
  for (const auto& [line, result] : cases) EXPECT_EQ(decoded(line), result) << line;
}

TEST(DecodeLine, NestingBudget) {
  // 127 levels are accepted and 128 refused. Objects draw on the same budget, and the number
  // inside the innermost one does not count as a level.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(decoded(ok), "ok " + ok);
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(decoded(deep), "error bridge JSON is malformed");
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  EXPECT_EQ(decoded(objects), "ok " + objects);
}

TEST(DecodeLine, LimitCountsTheBytesAsGiven) {
  // A string value padded to exactly `limit` bytes of line.
  const std::size_t limit = 64;
  // size is that of the whole line, so the two quotes and the optional line feed are taken off: 64
  // with a line feed leaves 61 letters.
  auto line_of = [](std::size_t size, bool lf) {
    std::string s = "\"" + std::string(size - 2 - (lf ? 1 : 0), 'x') + "\"";
    if (lf) s.push_back('\n');
    return s;
  };
  EXPECT_EQ(decoded(line_of(limit, true), limit).substr(0, 2), "ok");
  EXPECT_EQ(decoded(line_of(limit, false), limit).substr(0, 2), "ok");
  // The line feed counts: the text alone is 64 bytes here, but the line is 65.
  EXPECT_EQ(decoded(line_of(limit + 1, true), limit), "error bridge frame is malformed");
  EXPECT_EQ(decoded(line_of(limit + 1, false), limit), "error bridge frame is malformed");
}

TEST(DecodeLine, RealLimitBoundary) {
  std::string text = "\"" + std::string(kBridgeLineLimit - 3, 'x') + "\"\n";
  ASSERT_EQ(text.size(), kBridgeLineLimit);
  EXPECT_TRUE(decode_line(text, kBridgeLineLimit));
  // Inserting after the opening quote keeps the JSON valid, so the extra byte can fail only on
  // size.
  text.insert(1, "x");
  EXPECT_EQ(decode_line(text, kBridgeLineLimit).error(), BridgeError::MalformedFrame);
}

TEST(EncodeLine, LimitAppliesToTheTextWithoutItsTerminator) {
  json::Value fits(std::string(kBridgeLineLimit - 3, 'x'));  // 4,194,303 bytes with quotes
  auto line = encode_line(fits, kBridgeLineLimit);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), kBridgeLineLimit);
  EXPECT_EQ(line->back(), '\n');
  // One more letter makes the quoted text exactly the limit, and its line feed would push the line
  // one byte past it. The largest text that can be sent is thus one byte below the limit.
  json::Value over(std::string(kBridgeLineLimit - 2, 'x'));
  EXPECT_EQ(encode_line(over, kBridgeLineLimit).error(), BridgeError::LimitExceeded);
  EXPECT_EQ(error::message(BridgeError::LimitExceeded),
            "bridge message exceeds the negotiated limit");
}

TEST(EncodeLine, KeysSortedAndLineBreaksEscaped) {
  json::Value v;
  // Raw breaks inside a value would split the frame on the reading side; escaped, they leave the
  // terminator as the line's only line feed.
  v["b"] = "two\nlines\r";
  v["a"] = 1;
  EXPECT_EQ(*encode_line(v, kBridgeLineLimit), "{\"a\":1,\"b\":\"two\\nlines\\r\"}\n");
  // 0xC3 opens a two-byte UTF-8 sequence that is not completed, so the string has no JSON form.
  EXPECT_EQ(encode_line(json::Value("\xC3"), kBridgeLineLimit).error(),
            BridgeError::Unserializable);
}

TEST(EncodeLine, RecordsKeepDeclarationOrderAndRoundTrip) {
  // The keys arrive as z, a and leave as a, z, while array elements stay in place. The bytes
  // therefore differ from the input, and the round trip is compared by value. The control
  // character is escaped again, but the accented letter stays as raw UTF-8.
  json::Value v = *decode_line("{\"z\":[1,-2,0.5,true,null],\"a\":\"\xC3\xA9\\u0001\"}\n", 100);
  auto line = encode_line(v, 100);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "{\"a\":\"\xC3\xA9\\u0001\",\"z\":[1,-2,0.5,true,null]}\n");
  EXPECT_EQ(*decode_line(*line, 100), v);
}

TEST(BridgeError, Messages) {
  EXPECT_EQ(error::message(BridgeError::MalformedFrame), "bridge frame is malformed");
  EXPECT_EQ(error::message(BridgeError::MalformedJson), "bridge JSON is malformed");
  EXPECT_EQ(error::message(BridgeError::DuplicateKey),
            "bridge JSON contains a duplicate object key");
  EXPECT_EQ(error::message(BridgeError::Unserializable), "bridge value could not be serialized");
}

}  // namespace
}  // namespace adapter_protocol::framing
