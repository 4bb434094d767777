/*
 * Appends text to a string between quote characters, with escapes for the quote, the backslash and
 * ASCII control characters. Bytes from 0x80 up are copied as they are, so UTF-8 text stays
 * readable.
 */
#include "support/encoding/quote.hpp"

namespace support::encoding {

void append_unicode_escape(char32_t c, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kDigits[c & 0xF];
    c >>= 4;
  } while (c != 0);
  out += "\\u{";
  while (n > 0) out.push_back(digits[--n]);
  out.push_back('}');
}

void append_quoted(std::string_view text, char quote, std::string& out) {
  out.push_back(quote);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Tested against the quote in use, so a different quote character in the text stays unescaped.
    if (ch == quote) {
      out.push_back('\\');
      out.push_back(quote);
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          append_unicode_escape(c, out);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back(quote);
}

}  // namespace support::encoding
