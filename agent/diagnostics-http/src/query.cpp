/*
 * Decodes a form-encoded query string into three optional text fields and converts unsigned
 * decimal text to 64-bit values. Pairs are split on & and = before percent decoding, so an escaped
 * separator stays inside its key or value. Number parsing is a separate step because decode_query
 * keeps each field as text.
 */
#include "orbivel_diagnostics_http/query.hpp"

#include <limits>

namespace orbivel_diagnostics_http {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A + becomes a space. An incomplete or non-hex escape is copied as it stands, so %zz stays %zz.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<Query> decode_query(std::string_view query) {
  Query result;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string key = form_decode(pair.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    std::optional<std::string>* field = nullptr;
    if (key == "session") field = &result.session;
    if (key == "after") field = &result.after;
    if (key == "limit") field = &result.limit;
    if (!field) continue;
    // A repeated known key fails the whole query even if both values are equal; unknown keys may
    // repeat.
    if (field->has_value()) return std::nullopt;
    *field = std::move(value);
  }
  return result;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying so the product cannot wrap: at 1844674407370955161, digit 5
    // reaches the maximum and digit 6 is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace orbivel_diagnostics_http
