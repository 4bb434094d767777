#include "support/encoding/constant_time.hpp"

namespace support::encoding {

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Accumulate every difference so the loop never ends early; volatile keeps the compiler from
  // turning the accumulation back into an early exit.
  volatile std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = difference | static_cast<std::uint8_t>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace support::encoding
