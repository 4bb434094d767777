/*
 * Decodes, validates and encodes UTF-8 one scalar at a time. Validation repeats the decoder until
 * the text ends or a sequence fails, so empty text is valid, and append reverses the decoder for
 * the scalars it accepts.
 */
#include "main/utf8.hpp"

namespace orbivel_agent::utf8 {

std::optional<std::uint32_t> next_scalar(std::string_view text, std::size_t& i) {
  auto byte = static_cast<std::uint8_t>(text[i]);
  // The value 4 marks a byte that cannot begin a sequence: a continuation byte, C0, C1 or one
  // above F4.
  std::size_t extra = byte < 0x80                    ? 0
                      : byte >= 0xC2 && byte <= 0xDF ? 1
                      : byte >= 0xE0 && byte <= 0xEF ? 2
                      : byte >= 0xF0 && byte <= 0xF4 ? 3
                                                     : 4;
  if (extra == 0) {
    ++i;
    return byte;
  }
  if (extra <= 3 && i + extra < text.size()) {
    // The mask keeps the lead byte's payload bits. For E2 82 AC, extra is 2 and 0x3F >> 2 is 0x0F,
    // which leaves 2; the continuation bytes then bring the value to 0x20AC.
    std::uint32_t scalar = byte & (0x3F >> extra);
    bool ok = true;
    for (std::size_t k = 1; k <= extra && ok; ++k) {
      auto next = static_cast<std::uint8_t>(text[i + k]);
      ok = (next & 0xC0) == 0x80;
      scalar = (scalar << 6) | (next & 0x3F);
    }
    // Two-byte overlong forms need no test here, because their leads C0 and C1 were ruled out
    // above.
    bool overlong = (extra == 2 && scalar < 0x800) || (extra == 3 && scalar < 0x10000);
    if (ok && !overlong && !(scalar >= 0xD800 && scalar <= 0xDFFF) && scalar <= 0x10FFFF) {
      i += extra + 1;
      return scalar;
    }
  }
  ++i;
  return std::nullopt;
}

bool valid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!next_scalar(text, i)) return false;
  }
  return true;
}

// The caller must pass a real scalar value, as the ranges only choose the length: 0x20AC takes the
// three-byte branch and gives E2 82 AC.
void append(std::uint32_t scalar, std::string& out) {
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    out += static_cast<char>(0xC0 | (scalar >> 6));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    out += static_cast<char>(0xE0 | (scalar >> 12));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (scalar >> 18));
    out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  }
}

}  // namespace orbivel_agent::utf8
