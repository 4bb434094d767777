// Hexadecimal text: written in lowercase, read in either case.
//
// The decoder's messages reach clients (an attachment's declared digest is checked with it), so
// their wording is fixed: "Odd number of digits" and "Invalid character 'g' at position 3".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/encoding/bytes.hpp"
#include "support/expected.hpp"

namespace support::encoding {

struct HexError {
  enum class Kind { odd_length, invalid_character };
  Kind kind;
  std::size_t position = 0;  // zero-based byte index of the offending character
  std::string message;
};

std::string hex_encode(ByteView bytes);
inline std::string hex_encode(std::string_view bytes) {
  return hex_encode(as_bytes(bytes));
}

// An odd length is reported before any character is looked at.
Expected<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text);

// Whether the text is made only of the digits 0-9 and a-f, as tokens and digests are stored
// (the empty text is; callers check the length they need).
bool is_lower_hex(std::string_view text);

}  // namespace support::encoding
