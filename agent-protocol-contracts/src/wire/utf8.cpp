/*
 * Decides whether a byte string is well-formed UTF-8, skipping ASCII in words and decoding the
 * rest one sequence at a time. Empty text is valid.
 */
#include <cstdint>
#include <cstring>

#include "agent_protocol_contracts/wire/codec.hpp"

namespace agent_protocol_contracts::wire {

bool is_valid_utf8(std::string_view text) {
  const auto* at = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = at + text.size();
  while (at != end) {
    // Most protocol text is ASCII: pass over it eight bytes at a time.
    while (end - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, at, sizeof word);
      // A set high bit marks a byte outside ASCII; the loop stops at the start of that word, and
      // single steps take over.
      if (word & 0x8080808080808080ull) break;
      at += 8;
    }
    // The word loop may have consumed everything, and reading the lead would then run past the
    // end.
    if (at == end) break;
    const unsigned char lead = *at;
    if (lead < 0x80) {
      ++at;
      continue;
    }
    std::ptrdiff_t length;
    std::uint32_t code_point;
    // The lowest value that needs this length: C0 80 decodes to 0, below 0x80, and is refused.
    std::uint32_t smallest;
    if ((lead & 0xe0) == 0xc0) {
      length = 2, code_point = lead & 0x1f, smallest = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3, code_point = lead & 0x0f, smallest = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4, code_point = lead & 0x07, smallest = 0x10000;
    } else {
      return false;
    }
    if (end - at < length) return false;
    for (std::ptrdiff_t i = 1; i < length; ++i) {
      if ((at[i] & 0xc0) != 0x80) return false;
      code_point = (code_point << 6) | (at[i] & 0x3f);
    }
    // Overlong forms, UTF-16 surrogates and values beyond Unicode are not UTF-8.
    if (code_point < smallest || code_point > 0x10ffff ||
        (code_point >= 0xd800 && code_point <= 0xdfff)) {
      return false;
    }
    at += length;
  }
  return true;
}

}  // namespace agent_protocol_contracts::wire
