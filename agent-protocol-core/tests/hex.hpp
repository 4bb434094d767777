// Hex spelling of byte strings in tests: "01 08 03" and "010803" both read as three bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test_hex {

// Any character that is not a hex digit is skipped, even between the two digits of a byte. A last
// digit without a partner is dropped: "01 0" gives one byte.
inline std::vector<std::uint8_t> bytes(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // Negative means no first digit is waiting.
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// Writes lower case without separators, high half first: 0xA3 becomes "a3".
inline std::string hex(const std::vector<std::uint8_t>& data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace test_hex
