/*
 * Checks UTF-8 decoding, validation, lossy repair and the white space test against hand-written
 * byte sequences.
 */
#include "support/encoding/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace support::encoding {
namespace {

TEST(Utf8, DecodesScalarsAndRefusesMalformedSequences) {
  const std::string text = "a\xC3\xA9\xE2\x80\x99\xF0\x9F\x98\x80";
  // Each call moves `i` past the scalar it returns: 1 + 2 + 3 + 4 bytes, ending at 10.
  std::size_t i = 0;
  EXPECT_EQ(next_scalar(text, i), U'a');
  EXPECT_EQ(next_scalar(text, i), U'\u00E9');
  EXPECT_EQ(next_scalar(text, i), U'\u2019');
  EXPECT_EQ(next_scalar(text, i), U'\U0001F600');
  EXPECT_EQ(i, text.size());

  // In order: overlong, surrogate, above U+10FFFF, truncated, lone continuation byte.
  for (std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x80", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad.size();
  }
  EXPECT_TRUE(is_valid_utf8(text));
}

TEST(Utf8, LossyReplacesEachBadSequenceOnce) {
  // The literal is split because "\xFFb" would read as one longer hex escape.
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated three-byte start is one bad sequence, not two.
  EXPECT_EQ(lossy_utf8("\xE2\x82z"), "\xEF\xBF\xBDz");
  EXPECT_EQ(lossy_utf8("\xC3\xA9"), "\xC3\xA9");
}

TEST(Utf8, WhiteSpaceFollowsUnicode) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\u00A0', U'\u2003', U'\u3000'}) {
    EXPECT_TRUE(is_unicode_white_space(c));
  }
  // U+200B is not white space in Unicode, despite being called a zero width space.
  for (char32_t c : {U'a', U'\u200B', U'\0'}) EXPECT_FALSE(is_unicode_white_space(c));
}

}  // namespace
}  // namespace support::encoding
