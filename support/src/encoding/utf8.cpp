/*
 * Decodes UTF-8 one scalar at a time, with strict validation and lossy repair built on that
 * decoder. The position travels by reference: a success leaves it past the whole sequence, a
 * failure one byte past the lead. Validation stops at the first failure, while repair returns to
 * the saved start and measures how much one replacement character covers.
 */
#include "support/encoding/utf8.hpp"

#include <cstdint>

namespace support::encoding {

// Needs `i < text.size()`, because the lead byte is read before any length check.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::size_t start = i;
  const std::uint8_t lead = byte(start);
  ++i;
  if (lead < 0x80) return lead;
  std::size_t length = 0;
  char32_t scalar = 0;
  char32_t minimum = 0;
  // C0 and C1 could only begin overlong forms, and F5 upwards would exceed 0x10FFFF, so neither is
  // accepted as a lead.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, scalar = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, scalar = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, scalar = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // Subtracting cannot wrap, since `start` lies inside the text.
  if (text.size() - start < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const std::uint8_t b = byte(start + k);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    scalar = (scalar << 6) | (b & 0x3F);
  }
  // E0 80 80 passes the continuation test but yields 0, below the minimum of 0x800, so it is
  // refused here.
  if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
    return std::nullopt;
  }
  i = start + length;
  return scalar;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!next_scalar(text, i)) return false;
  }
  return true;
}

namespace {

// How many bytes at `i` start a valid sequence that is not complete there (at least 1).
std::size_t ill_formed_length(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(i);
  std::size_t length = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    // The second byte alone rules out overlong forms (after E0) and surrogates (after ED).
    length = 3, lo = lead == 0xE0 ? 0xA0 : 0x80, hi = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, lo = lead == 0xF0 ? 0x90 : 0x80, hi = lead == 0xF4 ? 0x8F : 0xBF;
  }
  std::size_t valid = 1;
  // F0 9F 98 followed by "A" gives 3, so the "A" survives the repair.
  for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
    const std::uint8_t b = byte(i + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
    valid = k + 1;
  }
  return valid;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t start = i;
    if (next_scalar(bytes, i)) {
      out.append(bytes.substr(start, i - start));
    } else {
      out.append("\xEF\xBF\xBD");
      i = start + ill_formed_length(bytes, start);
    }
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace support::encoding
