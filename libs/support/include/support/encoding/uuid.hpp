// UUIDs as 16 bytes, read from any standard text form and written in the canonical one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace support::encoding {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Accepts, with hexadecimal digits in either case: 32 digits; the hyphenated 8-4-4-4-12
  // form; that form in braces; or that form after "urn:uuid:" (the prefix in any case).
  static std::optional<Uuid> parse(std::string_view text);

  // A version 4 (random) UUID from 16 random bytes: the version and variant bits are set.
  static Uuid from_random_bytes(const std::array<std::uint8_t, 16>& random);

  // The canonical text: lowercase, hyphenated, 36 characters.
  std::string to_string() const;

  bool is_nil() const;
  int version() const { return bytes[6] >> 4; }

  // libc++ 14's std::array has no <=>, so the order is spelt out.
  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend bool operator<(const Uuid& a, const Uuid& b) { return a.bytes < b.bytes; }
};

// Whether the text is a UUID written exactly in the canonical form.
bool is_canonical_uuid(std::string_view text);

}  // namespace support::encoding
