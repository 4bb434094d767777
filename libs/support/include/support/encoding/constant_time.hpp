// Comparing secrets without leaking, through timing, how many leading bytes matched.
#pragma once

#include <string_view>

#include "support/encoding/bytes.hpp"

namespace support::encoding {

// The time taken depends only on the lengths, never on the contents.
bool constant_time_equal(ByteView a, ByteView b);
inline bool constant_time_equal(std::string_view a, std::string_view b) {
  return constant_time_equal(as_bytes(a), as_bytes(b));
}

}  // namespace support::encoding
