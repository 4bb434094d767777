// Unicode lower-casing of UTF-8 text by the simple mappings of the Unicode Character Database,
// so that the page's search matches the same way in the native and the WebAssembly build. The
// table is generated at build time from Debian's unicode-data (cmake/unicode_lower_table.cmake).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace libclient::unicode {

struct LowerMapping {
  std::uint32_t from;
  std::uint32_t to;
};

// Sorted by `from`.
extern const LowerMapping kLowerMappings[];
extern const std::size_t kLowerMappingCount;

char32_t to_lower(char32_t c);
// Every scalar mapped; bytes that are not valid UTF-8 are kept as they are.
std::string to_lower(std::string_view text);
// Leading and trailing white space removed, as String.prototype.trim does.
std::string_view trim(std::string_view text);

}  // namespace libclient::unicode
