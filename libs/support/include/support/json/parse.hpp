// The positioned JSON parser.
//
// Strict by default: at most 127 nested arrays and objects (the outermost included), a key given
// twice in one object is refused at any depth, and only white space may follow the value.
// Strings must be valid UTF-8 after escape decoding; a lone surrogate escape is refused; a
// number beyond the double range is refused while one that underflows reads as zero. Error
// messages use the wording of the system's readers, e.g. "trailing characters at line 1
// column 9" or "recursion limit exceeded at line 1 column 128".
#pragma once

#include <cstdint>
#include <string_view>

#include "support/expected.hpp"
#include "support/json/error.hpp"
#include "support/json/value.hpp"

namespace support::json {

enum class Whitespace : std::uint8_t {
  json,          // space, tab, LF, CR
  no_line_feed,  // space, tab, CR: for single-line frames whose LF was already taken off
};

struct ParseOptions {
  // Arrays and objects that may be open at once, the outermost included; opening one more
  // fails with "recursion limit exceeded". Kept small: the parser recurses once per level.
  std::uint32_t max_depth = 127;
  // Refuse an object that gives a key twice ("duplicate field `k`", kind duplicate_key). When
  // false the last member wins.
  bool refuse_duplicate_keys = true;
  Whitespace whitespace = Whitespace::json;
};

Expected<Value, Error> parse(std::string_view text, const ParseOptions& options = {});

}  // namespace support::json
