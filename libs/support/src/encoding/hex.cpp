#include "support/encoding/hex.hpp"

#include "support/encoding/quote.hpp"
#include "support/encoding/utf8.hpp"

namespace support::encoding {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The offending character as it is quoted in the message. A byte is shown as the code point of
// the same value (so a stray UTF-8 lead byte 0xC3 shows as 'Ã'); C1 controls, the no-break space
// and the soft hyphen would not be visible, so they are escaped like the ASCII controls.
std::string quoted_character(unsigned char c) {
  if (c < 0x80) return quoted_text(std::string_view(reinterpret_cast<const char*>(&c), 1), '\'');
  std::string out = "'";
  if (c <= 0xa0 || c == 0xad) {
    append_unicode_escape(c, out);
  } else {
    append_utf8(c, out);
  }
  out += '\'';
  return out;
}

}  // namespace

std::string hex_encode(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

Expected<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return unexpected(HexError{HexError::Kind::odd_length, text.size(), "Odd number of digits"});
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = digit_value(static_cast<unsigned char>(text[i]));
    int low = digit_value(static_cast<unsigned char>(text[i + 1]));
    std::size_t bad = high < 0 ? i : low < 0 ? i + 1 : text.size();
    if (bad != text.size()) {
      return unexpected(HexError{HexError::Kind::invalid_character, bad,
                                 "Invalid character " +
                                     quoted_character(static_cast<unsigned char>(text[bad])) +
                                     " at position " + std::to_string(bad)});
    }
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace support::encoding
