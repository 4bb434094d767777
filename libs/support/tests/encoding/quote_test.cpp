/*
 * Checks how text is put in quotes: some control characters are escaped by name and others as a
 * hex code point, and non-ASCII text passes through.
 */
#include "support/encoding/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace support::encoding {
namespace {

TEST(Quote, EscapesByNameThenAsUnicodeAndOnlyTheChosenQuote) {
  struct Case {
    std::string text;
    char quote;
    std::string expected;
  };
  // The text with NUL is given a length, since a plain literal would end at the zero byte.
  const Case cases[] = {
      {"plain", '"', R"("plain")"},
      {std::string("a\0b", 3), '"', R"("a\0b")"},
      {"\t\n\r\\", '"', R"("\t\n\r\\")"},
      {"\x01\x1f\x7f", '"', R"("\u{1}\u{1f}\u{7f}")"},
      {R"(say "it's")", '"', R"("say \"it's\"")"},
      {R"(say "it's")", '\'', R"('say "it\'s"')"},
      {"caf\xC3\xA9", '"', "\"caf\xC3\xA9\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_text(c.text, c.quote), c.expected) << c.expected;
}

}  // namespace
}  // namespace support::encoding
