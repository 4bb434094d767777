/*
 * Checks how text arriving in arbitrary chunks is cut into lines under a length limit, and how
 * strictly UTF-8 is validated. The splitter tests feed chunks to one splitter, which hands each
 * finished line to a callback; finish() is asked for the unterminated rest once the last chunk is
 * in.
 */
#include "harness/line_splitter.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/encoding/utf8.hpp"

namespace orbivel_agent::harness {
namespace {

using support::encoding::is_valid_utf8;

std::vector<std::string> split(std::size_t limit, const std::vector<std::string>& chunks,
                               std::optional<std::string>* last = nullptr) {
  LineSplitter splitter(limit);
  std::vector<std::string> lines;
  for (const auto& chunk : chunks) {
    splitter.feed(chunk, [&](std::string_view line) {
      // The view is copied, so the collected lines do not depend on the splitter's buffer.
      lines.emplace_back(line);
      return true;
    });
  }
  if (last) *last = splitter.finish();
  return lines;
}

TEST(LineSplitter, CutsAtLineFeedsAcrossChunksAndDropsOneCarriageReturn) {
  std::optional<std::string> last;
  // "ab" and "c" join across chunks, "d\r\r" loses one CR, the empty line is kept, and "x" and "y"
  // remain for finish().
  auto lines = split(100, {"ab", "c\r\nd\r\r\n\nx", "y"}, &last);
  EXPECT_EQ(lines, (std::vector<std::string>{"abc", "d\r", ""}));
  EXPECT_EQ(last, "xy");
}

TEST(LineSplitter, SkipsOverLongLinesWithoutHoldingThemAndGoesOn) {
  // Limit 4: "abcd" fits, "abcd\r" does not (the CR counts while held), "abcde" does not.
  std::optional<std::string> last;
  // "abc" plus "de" makes 5 bytes and is dropped up to its LF; the over-long tail leaves finish()
  // nothing.
  auto lines = split(4, {"abcd\nabcd\r\nabc", "de\nok\nlonger", "tail"}, &last);
  EXPECT_EQ(lines, (std::vector<std::string>{"abcd", "ok"}));
  EXPECT_FALSE(last);
}

TEST(LineSplitter, StopsWhenTheConsumerSaysSo) {
  LineSplitter splitter(10);
  int seen = 0;
  // The callback returns true for "a" and false for "b", so "c" is never delivered.
  EXPECT_FALSE(splitter.feed("a\nb\nc\n", [&](std::string_view) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
}

TEST(Utf8, ValidatesStrictly) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"\xff", false},
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xc3\x28", false},          // bad continuation
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace orbivel_agent::harness
