/*
 * Decodes UTF-8 one scalar at a time and builds validation, splitting and trimming on that one
 * decoder. Validation belongs before the other two, which take valid text. The views they return
 * point into the caller's buffer, so that buffer must outlive them.
 */
#include "head_text.hpp"

#include <cstdint>

namespace orbivel_agent::lan {
namespace {

// Lies above 0x10FFFF, the largest value the decoder accepts, so it cannot be mistaken for a
// character.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// The scalar at `text[i]`, advancing `i` past it; kInvalid for a malformed, overlong or
// surrogate sequence.
char32_t next_scalar(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  std::uint8_t lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t length = 0;
  char32_t scalar = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, scalar = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, scalar = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, scalar = lead & 0x07, minimum = 0x10000;
  } else {
    return kInvalid;
  }
  if (text.size() - i < length) return kInvalid;
  for (std::size_t k = 1; k < length; ++k) {
    std::uint8_t continuation = byte(i + k);
    if ((continuation & 0xC0) != 0x80) return kInvalid;
    scalar = (scalar << 6) | (continuation & 0x3F);
  }
  // The minimum catches overlong forms: C1 BF decodes to 0x7F, below the 0x80 that a two-byte
  // sequence must reach. On failure i has not moved, so a caller that wants to go on must step it
  // itself.
  if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
    return kInvalid;
  }
  i += length;
  return scalar;
}

bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (next_scalar(text, i) == kInvalid) return false;
  }
  return true;
}

std::string_view trim_whitespace(std::string_view text) {
  auto words = split_whitespace(text);
  if (words.empty()) return text.substr(0, 0);
  // Spacing between words survives, because the result runs from the start of the first word to
  // the end of the last.
  const char* first = words.front().data();
  const char* last = words.back().data() + words.back().size();
  return std::string_view(first, static_cast<std::size_t>(last - first));
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    char32_t c = next_scalar(text, i);
    if (c == kInvalid) ++i;  // callers pass valid text; never loop on a bad byte
    bool space = c != kInvalid && is_whitespace(c);
    // The word ends at the position saved before decoding, since i is already past the space,
    // which may be several bytes long.
    if (space && in_word) {
      words.push_back(text.substr(word_start, at - word_start));
      in_word = false;
    } else if (!space && !in_word) {
      word_start = at;
      in_word = true;
    }
  }
  if (in_word) words.push_back(text.substr(word_start));
  return words;
}

}  // namespace orbivel_agent::lan
