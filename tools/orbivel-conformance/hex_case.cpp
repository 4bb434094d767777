/*
 * Turns one hex case line into bytes by trimming blanks at both ends and decoding the rest; a
 * decoding failure comes back as a finished "error ..." line, which callers can print unchanged.
 */
#include "hex_case.hpp"

#include <utility>

#include "support/encoding/hex.hpp"

namespace orbivel_conformance {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

}  // namespace

support::Expected<std::vector<std::uint8_t>, std::string> hex_case(std::string_view line) {
  auto bytes = support::encoding::hex_decode(trim(line));
  if (!bytes) return support::unexpected("error " + bytes.error().message);
  return std::move(*bytes);
}

}  // namespace orbivel_conformance
