// For tests: byte strings spelled in hex with spaces between groups, so that "01 08 03" and
// "010803" both read as three bytes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/encoding/hex.hpp"

namespace support::encoding::test_support {

// The bytes the text spells, its spaces ignored. A text that is not hex once its spaces are
// gone throws, which fails the test that wrote it.
inline std::vector<std::uint8_t> bytes(std::string_view spaced) {
  std::string digits;
  for (char c : spaced) {
    if (c != ' ') digits.push_back(c);
  }
  auto decoded = hex_decode(digits);
  if (!decoded)
    throw std::invalid_argument("test hex \"" + digits + "\": " + decoded.error().message);
  return std::move(*decoded);
}

}  // namespace support::encoding::test_support
