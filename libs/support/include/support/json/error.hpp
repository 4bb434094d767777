// The error value of every JSON parse, read and record conversion.
//
// `detail` is the message without position; text readers add the position where the problem
// was found, and `message()` then ends with " at line L column C" (line counted from 1, column
// the 1-based byte offset of the last byte read on that line, 0 right after a line feed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace support::json {

enum class ErrorKind : std::uint8_t {
  syntax,               // malformed text: "expected value", "EOF while parsing a string", ...
  number_out_of_range,  // a number beyond the double range
  duplicate_key,        // an object gave one key twice (text only)
  recursion_limit,      // "recursion limit exceeded"
  trailing_characters,  // "trailing characters"
  invalid_type,         // "invalid type: <found>, expected <what>"
  invalid_value,        // "invalid value: <found>, expected <what>"
  invalid_length,       // "invalid length <n>, expected <what>"
  missing_field,        // "missing field `k`"
  unknown_field,        // "unknown field `k`, expected ..."
  unknown_variant,      // "unknown variant `x`, expected ..."
  custom,               // a record's own rule
};

struct Error {
  ErrorKind kind = ErrorKind::custom;
  std::string detail;
  std::size_t line = 0;  // 0: not read from text, no position
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  std::string message() const;
};

}  // namespace support::json
