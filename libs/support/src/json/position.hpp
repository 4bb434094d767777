// Text positions as the readers report them.
#pragma once

#include <cstddef>
#include <string_view>

#include "support/json/error.hpp"

namespace support::json {

// `consumed` bytes of `text` were read when the error was found: the line is one more than the
// line feeds among them, the column the count of bytes read since the last line feed.
inline void set_position(std::string_view text, std::size_t consumed, Error& error) {
  if (consumed > text.size()) consumed = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error.line = line;
  error.column = consumed - line_start;
}

}  // namespace support::json
