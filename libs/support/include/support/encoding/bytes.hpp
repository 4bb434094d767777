// Byte views shared by the encoders: callers hold bytes either in byte containers or in strings.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace support::encoding {

using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, without copying.
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace support::encoding
