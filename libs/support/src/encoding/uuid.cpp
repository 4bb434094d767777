/*
 * Parses, formats and builds UUIDs held as 16 bytes. Parsing picks the accepted form by text
 * length alone, strips any wrapper and passes the digits to one shared loop. Formatting produces a
 * single form, lower case with hyphens, and the canonical check relies on that by comparing a
 * parsed text with its own output.
 */
#include "support/encoding/uuid.hpp"

namespace support::encoding {
namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_group_hyphen(std::size_t index) {
  return index == 8 || index == 13 || index == 18 || index == 23;
}

// Expects 32 characters without hyphens or 36 with them; either way 32 digits are left, which fill
// the 16 bytes exactly.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  Uuid uuid;
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && is_group_hyphen(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int value = digit_value(text[i]);
    if (value < 0) return std::nullopt;
    // The first digit of a pair goes into the high half: "4f" sets 0x40, then adds 0x0f. As the
    // halves are joined with OR, the bytes must start at zero.
    uuid.bytes[nibble / 2] |= static_cast<std::uint8_t>(nibble % 2 == 0 ? value << 4 : value);
    ++nibble;
  }
  return uuid;
}

// Folds case in text only, so lower must already be lower case.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  switch (text.size()) {
    case 32:
      return parse_digits(text, false);
    case 36:
      return parse_digits(text, true);
    case 38:
      // 38 is the 36-character form inside braces.
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_digits(text.substr(1, 36), true);
    case 45:
      // 45 is the 9-character prefix plus the 36-character form; the prefix may be in any case.
      if (!equals_ignoring_case(text.substr(0, kUrnPrefix.size()), kUrnPrefix)) return std::nullopt;
      return parse_digits(text.substr(kUrnPrefix.size()), true);
    default:
      return std::nullopt;
  }
}

Uuid Uuid::from_random_bytes(const std::array<std::uint8_t, 16>& random) {
  Uuid uuid{random};
  // Replaces the high four bits and keeps the low ones: 0xff becomes 0x4f.
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0f) | 0x40);  // version 4
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuid;
}

std::string Uuid::to_string() const {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes land at text positions 8, 13, 18 and 23, where the parser expects
    // them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

bool Uuid::is_nil() const {
  for (std::uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  std::optional<Uuid> uuid = Uuid::parse(text);
  // Upper-case digits parse but fail this comparison.
  return uuid && uuid->to_string() == text;
}

}  // namespace support::encoding
