/*
 * Checks hex encoding, decoding and the errors that refused text gets, each with a kind, a
 * position and a message. Encoding writes lowercase and decoding takes either case, so
 * is_lower_hex is stricter than hex_decode.
 */
#include "support/encoding/hex.hpp"

#include <gtest/gtest.h>

namespace support::encoding {
namespace {

TEST(Hex, EncodesLowercaseAndRoundTripsEveryByte) {
  std::vector<std::uint8_t> all;
  // The counter is an int because an eight-bit one would wrap from 255 to 0 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
  std::string text = hex_encode(all);
  // The 256 bytes in order give 512 digits, which start with 00 01 02 03 and end with fe ff.
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  EXPECT_TRUE(is_lower_hex(text));
  auto back = hex_decode(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
  EXPECT_EQ(hex_encode(std::string_view("")), "");
}

TEST(Hex, DecodesEitherCase) {
  auto bytes = hex_decode("DEADbeef");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0xde, 0xad, 0xbe, 0xef}));
}

TEST(Hex, RefusalsCarryTheDecoderMessage) {
  struct Case {
    std::string text;
    HexError::Kind kind;
    std::size_t position;
    std::string message;
  };
  // For an odd length the position is the length itself, 3 for "abc"; for a wrong character it is
  // a byte offset from zero. The character is escaped in the message, so a newline cannot break
  // the line. In the last case the byte 0xc3 is shown as U+00C3, whose UTF-8 form is the two bytes
  // c3 83.
  const Case cases[] = {
      {"abc", HexError::Kind::odd_length, 3, "Odd number of digits"},
      // The length is judged before the characters.
      {"zzz", HexError::Kind::odd_length, 3, "Odd number of digits"},
      {"0g", HexError::Kind::invalid_character, 1, "Invalid character 'g' at position 1"},
      {"00x0", HexError::Kind::invalid_character, 2, "Invalid character 'x' at position 2"},
      {"ab z", HexError::Kind::invalid_character, 2, "Invalid character ' ' at position 2"},
      {"a\n", HexError::Kind::invalid_character, 1, "Invalid character '\\n' at position 1"},
      {"'0", HexError::Kind::invalid_character, 0, "Invalid character '\\'' at position 0"},
      {std::string("0\x01", 2), HexError::Kind::invalid_character, 1,
       "Invalid character '\\u{1}' at position 1"},
      // A non-ASCII byte is shown as the code point of the same value.
      {"\xc3\xa9", HexError::Kind::invalid_character, 0,
       "Invalid character '\xc3\x83' at position 0"},
  };
  for (const Case& c : cases) {
    auto result = hex_decode(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().kind, c.kind) << c.text;
    EXPECT_EQ(result.error().position, c.position) << c.text;
    EXPECT_EQ(result.error().message, c.message) << c.text;
  }
}

TEST(Hex, LowerHexCheckRefusesUppercaseAndOtherLetters) {
  EXPECT_TRUE(is_lower_hex("0123456789abcdef"));
  EXPECT_FALSE(is_lower_hex("0123456789ABCDEF"));
  EXPECT_FALSE(is_lower_hex("abcg"));
}

}  // namespace
}  // namespace support::encoding
