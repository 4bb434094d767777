/*
 * Lowercases and trims UTF-8 text scalar by scalar instead of byte by byte. The string form of
 * to_lower decodes with next_scalar, maps through the scalar form and encodes the result again.
 * trim walks inward from both ends and returns a view into its argument, so the caller must keep
 * that text alive.
 */
#include "libclient/unicode_lower.hpp"

#include <algorithm>

#include "support/encoding/utf8.hpp"

namespace libclient::unicode {

namespace {

// White space as the page's String.prototype.trim sees it: Unicode's space separators, the
// line terminators, tab, vertical tab, form feed and the byte order mark.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

}  // namespace

char32_t to_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  // The binary search needs the table sorted ascending by from; a scalar without an entry comes
  // back unchanged.
  const LowerMapping* end = kLowerMappings + kLowerMappingCount;
  const LowerMapping* found = std::lower_bound(
      kLowerMappings, end, c, [](const LowerMapping& m, char32_t v) { return m.from < v; });
  return found != end && found->from == c ? static_cast<char32_t>(found->to) : c;
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 0x20 : byte);
      ++i;
      continue;
    }
    const std::size_t at = i;
    auto scalar = support::encoding::next_scalar(text, i);
    // A byte that does not decode is copied as it stands and the scan resumes one byte later, so
    // malformed input is kept.
    if (!scalar) {
      out += text[at];
      i = at + 1;
      continue;
    }
    support::encoding::append_utf8(to_lower(*scalar), out);
  }
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    auto scalar = support::encoding::next_scalar(text, next);
    if (!scalar || !is_space(*scalar)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last scalar.
    std::size_t start = end - 1;
    while (start > begin && support::encoding::is_utf8_continuation(text[start])) --start;
    // next must land exactly on end: for a space followed by a stray byte 0x80, start falls on the
    // space, next stops before 0x80, and nothing is cut.
    std::size_t next = start;
    auto scalar = support::encoding::next_scalar(text, next);
    if (!scalar || next != end || !is_space(*scalar)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace libclient::unicode
