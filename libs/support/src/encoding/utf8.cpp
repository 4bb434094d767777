/*
 * Decodes, checks, repairs and writes UTF-8. The search for the first fault is the core:
 * validation asks whether there is one, and the lossy conversion repeats it on the text after each
 * fault. A fault tells where it starts, how many bytes it spans, and whether more input could
 * still complete it.
 */
#include "support/encoding/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace support::encoding {
namespace {

// The bytes of the sequence at `at` that fit a well-formed sequence, counting the lead: where a
// sequence that is not well formed stops.
std::size_t maximal_subpart(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  // Range allowed for the second byte. Some leads narrow it: E0 and F0 to rule out overlong forms,
  // ED to rule out surrogates, F4 to stay within U+10FFFF. So in ED A0 80 the subpart is just ED.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // A continuation byte or a byte that can never lead counts as a fault of its own.
    return 1;
  }
  std::size_t taken = 1;
  for (; taken < length && at + taken < text.size(); ++taken) {
    const auto b = static_cast<unsigned char>(text[at + taken]);
    if (b < (taken == 1 ? low : 0x80) || b > (taken == 1 ? high : 0xBF)) break;
  }
  return taken;
}

}  // namespace

// Reads one scalar at i and moves i past it. On a malformed sequence i moves by one byte, so a
// caller's loop still advances.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& i) {
  const std::size_t length = utf8_sequence_length(text, i);
  if (length == 0) {
    ++i;
    return std::nullopt;
  }
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  // The shift leaves the payload bits of the lead, 0x1F for two bytes. C3 A9 gives 3, then 3 << 6
  // | 0x29 = 0xE9.
  char32_t scalar = length == 1 ? byte(0) : byte(0) & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) scalar = (scalar << 6) | (byte(k) & 0x3F);
  i += length;
  return scalar;
}

std::optional<Utf8Fault> first_utf8_fault(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    // Most text is ASCII: pass over it eight bytes at a time.
    while (text.size() - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + at, sizeof word);
      // A set top bit marks a non-ASCII byte. The mask is the same for each byte, so host byte
      // order does not matter.
      if (word & 0x8080808080808080ull) break;
      at += 8;
    }
    if (at == text.size()) break;
    const std::size_t length = utf8_sequence_length(text, at);
    if (length == 0) {
      const std::size_t taken = maximal_subpart(text, at);
      // Every byte after a real lead fitted, and the text ran out: more bytes could complete it.
      const auto lead = static_cast<unsigned char>(text[at]);
      // E2 82 at the end of the text is truncated; a lone 80 there is not, as nothing after it
      // could make it valid.
      const bool truncated = at + taken == text.size() && lead >= 0xC2 && lead <= 0xF4;
      return Utf8Fault{at, taken, truncated};
    }
    at += length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) {
  return !first_utf8_fault(text);
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (auto fault = first_utf8_fault(text)) {
    out.append(text.substr(0, fault->offset));
    // U+FFFD in UTF-8, once for each fault rather than for each byte: a truncated E2 82 becomes
    // one mark.
    out += "\xEF\xBF\xBD";
    // The next search starts after the fault, so its offset counts from the shortened text.
    text.remove_prefix(fault->offset + fault->length);
  }
  out.append(text);
  return out;
}

void append_utf8(char32_t scalar, std::string& out) {
  if (scalar < 0x80) {
    out.push_back(static_cast<char>(scalar));
  } else if (scalar < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else if (scalar < 0x10000) {
    // U+20AC takes this branch: 2, 2 and 0x2C go into the three bytes, giving E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  }
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace support::encoding
