/*
 * Checks the UTF-8 helpers that decode one code point at a time, encode, repair bad text, locate
 * the first fault and recognise white space. Decoding and encoding use the same four characters,
 * of one to four bytes, so each is the other's inverse on them.
 */
#include "support/encoding/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace support::encoding {
namespace {

TEST(Utf8, DecodesScalarsAndRefusesMalformedSequences) {
  const std::string text = "a\xC3\xA9\xE2\x80\x99\xF0\x9F\x98\x80";
  // Each call moves i past the character it read, so the calls depend on their order. The lengths
  // 1, 2, 3 and 4 bring i to 10, the size of the text.
  std::size_t i = 0;
  EXPECT_EQ(next_scalar(text, i), U'a');
  EXPECT_EQ(next_scalar(text, i), U'\u00E9');
  EXPECT_EQ(next_scalar(text, i), U'\u2019');
  EXPECT_EQ(next_scalar(text, i), U'\U0001F600');
  EXPECT_EQ(i, text.size());

  for (std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x80", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad.size();
  }
  EXPECT_TRUE(is_valid_utf8(text));
}

TEST(Utf8, LossyReplacesEachBadSequenceOnce) {
  // The literal is split because b is a hex digit and would be taken into the escape before it.
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated three-byte start is one bad sequence, not two.
  EXPECT_EQ(lossy_utf8("\xE2\x82z"), "\xEF\xBF\xBDz");
  EXPECT_EQ(lossy_utf8("\xC3\xA9"), "\xC3\xA9");
  // Stray continuation bytes belong to no sequence, so each gets its own replacement, while the
  // cut four-byte start below gets one for its three bytes.
  EXPECT_EQ(lossy_utf8("\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("a\xF0\x9F\x98"), "a\xEF\xBF\xBD");
}

TEST(Utf8, WhiteSpaceFollowsUnicode) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\u00A0', U'\u2003', U'\u3000'}) {
    EXPECT_TRUE(is_unicode_white_space(c));
  }
  // U+200B, the zero width space, does not have the Unicode white space property despite its name.
  for (char32_t c : {U'a', U'\u200B', U'\0'}) EXPECT_FALSE(is_unicode_white_space(c));
}

TEST(Utf8, FirstFaultSaysWhereHowLongAndWhetherMoreBytesCouldMendIt) {
  struct Case {
    std::string text;
    std::optional<Utf8Fault> fault;
  };
  // A fault holds its offset, its length and whether it is truncated. The length covers the bytes
  // that could still begin a valid sequence: 2 for E2 82 before z, but 1 for ED A0, since A0 may
  // not follow ED. Truncated is true when the text ends inside such a beginning.
  const Case cases[] = {
      {"plain ascii, longer than eight bytes", std::nullopt},
      {"caf\xC3\xA9", std::nullopt},
      {"abcdefgh\x80", Utf8Fault{8, 1, false}},        // a stray continuation byte
      {"ab\xC0\xAF", Utf8Fault{2, 1, false}},          // a lead no sequence has
      {"ab\xE2\x82z", Utf8Fault{2, 2, false}},         // cut short by another character
      {"ab\xED\xA0\x80", Utf8Fault{2, 1, false}},      // a surrogate
      {"ab\xF4\x90\x80\x80", Utf8Fault{2, 1, false}},  // beyond U+10FFFF
      {"ab\xF0\x9F\x98", Utf8Fault{2, 3, true}},       // the text ends inside it
      {"ab\xE2", Utf8Fault{2, 1, true}},
  };
  for (const Case& c : cases) {
    const auto fault = first_utf8_fault(c.text);
    ASSERT_EQ(fault.has_value(), c.fault.has_value()) << c.text;
    // Both sides are empty here, so there is nothing to compare below.
    if (!fault) continue;
    EXPECT_EQ(fault->offset, c.fault->offset) << c.text;
    EXPECT_EQ(fault->length, c.fault->length) << c.text;
    EXPECT_EQ(fault->truncated, c.fault->truncated) << c.text;
  }
}

TEST(Utf8, AppendEncodesEveryLength) {
  std::string out;
  for (char32_t c : {U'a', U'\u00E9', U'\u2019', U'\U0001F600'}) append_utf8(c, out);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x80\x99\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace support::encoding
