// Text quoted for a message, the way a debugging aid shows it: between quote characters, with
// the quote, the backslash, NUL, tab, line feed and carriage return escaped by name (\" \\ \0 \t
// \n \r), every other ASCII control character and DEL as \u{hex}, and every other byte as it is.
// Only the chosen quote character is escaped.
#pragma once

#include <string>
#include <string_view>

namespace support::encoding {

void append_quoted(std::string_view text, char quote, std::string& out);

inline std::string quoted_text(std::string_view text, char quote = '"') {
  std::string out;
  append_quoted(text, quote, out);
  return out;
}

// \u{hex}, lower-case digits without leading zeros.
void append_unicode_escape(char32_t c, std::string& out);

}  // namespace support::encoding
