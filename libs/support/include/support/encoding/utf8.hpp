// UTF-8: the one place the tree checks, decodes, repairs and encodes it. Overlong forms,
// surrogates, code points above U+10FFFF and truncated sequences are not well formed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace support::encoding {

// A byte inside a sequence, never its first: text is cut only before a byte that is not one.
inline bool is_utf8_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The length of the well-formed sequence that starts at byte `at` (1 for ASCII), or 0 when the
// bytes there are not one. Inline: the JSON reader and writer call it for every non-ASCII
// character.
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  const std::size_t available = text.size() - at;
  const unsigned char lead = byte(0);
  const auto continuation = [&](std::size_t k, unsigned char low, unsigned char high) {
    return byte(k) >= low && byte(k) <= high;
  };
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return available >= 2 && continuation(1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;   // overlong below
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;  // surrogates above
    return available >= 3 && continuation(1, low, high) && continuation(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;   // overlong below
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;  // beyond U+10FFFF above
    return available >= 4 && continuation(1, low, high) && continuation(2, 0x80, 0xBF) &&
                   continuation(3, 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

// The scalar that starts at byte `i`, advancing `i` past it; nothing, with `i` one byte further,
// when the bytes there are not a well-formed sequence.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& i);

// Where a text stops being well-formed UTF-8.
struct Utf8Fault {
  std::size_t offset = 0;  // the first byte of the faulty sequence; all before it is well formed
  // The bytes of the faulty sequence: its lead and the continuation bytes that fit it before
  // the fault (Unicode's "maximal subpart"), at least 1.
  std::size_t length = 0;
  bool truncated = false;  // the text ends inside a sequence that more bytes could complete
};

// The first fault, or nothing for well-formed text.
std::optional<Utf8Fault> first_utf8_fault(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The text with each maximal subpart of an ill-formed sequence replaced by U+FFFD, as Unicode
// recommends and as WHATWG decoders do.
std::string lossy_utf8(std::string_view text);

// Appends the encoding of a scalar value (a surrogate or a value above U+10FFFF is the caller's
// fault and is encoded as it is).
void append_utf8(char32_t scalar, std::string& out);

// Unicode's White_Space property.
bool is_unicode_white_space(char32_t c);

}  // namespace support::encoding
