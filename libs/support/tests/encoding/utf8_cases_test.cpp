/*
 * Runs the yes-or-no UTF-8 check over well-formed and malformed byte strings, many of them at the
 * edge of a permitted range.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/encoding/utf8.hpp"

using support::encoding::is_valid_utf8;

TEST(Utf8, AcceptsWellFormedText) {
  // The bytes f4 8f bf bf are U+10FFFF, the last code point; f4 90 80 80, one past it, is refused
  // in the next test.
  for (const char* text :
       {"", "plain ascii text longer than eight bytes", "caf\xc3\xa9", "\xe2\x82\xac",
        "\xf0\x9f\x98\x80", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf", "abcdefgh\xc3\xa9ijklmnop"}) {
    EXPECT_TRUE(is_valid_utf8(text)) << text;
  }
  // The explicit length keeps the zero byte inside the text.
  EXPECT_TRUE(is_valid_utf8(std::string("a\0b", 3)));
}

TEST(Utf8, RefusesMalformedText) {
  for (const char* text :
       {"\xff", "\x80", "abcdefgh\x80",      // stray bytes, also after the ASCII fast path
        "\xc3", "\xe2\x82", "\xf0\x9f\x98",  // cut sequences
        "\xc3\x28",                          // bad continuation
        "\xc0\xaf", "\xe0\x80\xaf", "\xf0\x80\x80\xaf",  // overlong forms
        "\xed\xa0\x80", "\xed\xbf\xbf",                  // surrogates
        "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80"}) {   // beyond U+10FFFF
    EXPECT_FALSE(is_valid_utf8(text)) << testing::PrintToString(std::string(text));
  }
}
