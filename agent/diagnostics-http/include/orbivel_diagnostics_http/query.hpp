// The query string of a diagnostics request, decoded as application/x-www-form-urlencoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbivel_diagnostics_http {

// Each field holds its key's decoded value (empty for a key without "=") or is absent when the
// key does not appear. Other keys are ignored.
struct Query {
  std::optional<std::string> session;
  std::optional<std::string> after;
  std::optional<std::string> limit;
};

// Percent escapes and "+" as a space are decoded in keys and values; a malformed escape is kept
// as it stands. Nothing when a recognised key is given twice.
std::optional<Query> decode_query(std::string_view query);

// An unsigned decimal that fits in 64 bits, with an optional leading "+"; nothing otherwise
// (empty, a sign "-", spaces, overflow).
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

}  // namespace orbivel_diagnostics_http
