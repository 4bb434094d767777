// Sizes and loads of the codec's scalars, shared by the table walk and the measure made for a
// table at compile time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "agent_protocol_contracts/wire/descriptor.hpp"

namespace agent_protocol_contracts::wire::detail {

// One byte per started group of seven significant bits, at least one: (bits * 9 + 64) / 64
// is that count for 1..64 bits, without a division.
constexpr std::size_t varint_size(std::uint64_t value) {
  const auto bits = static_cast<std::size_t>(std::bit_width(value | 1));
  return (bits * 9 + 64) >> 6;
}

constexpr std::size_t key_size(std::uint32_t number) {
  return number < 16 ? 1 : 2;
}

// Scalars are loaded and stored by width through memcpy: enum fields are stored as enum types,
// which must not be read through an int32_t pointer.
[[gnu::always_inline]] inline std::uint64_t load_varint_value(Kind kind, const void* value) {
  switch (kind) {
    case Kind::Uint32: {
      std::uint32_t v;
      std::memcpy(&v, value, sizeof v);
      return v;
    }
    case Kind::Uint64: {
      std::uint64_t v;
      std::memcpy(&v, value, sizeof v);
      return v;
    }
    case Kind::Enum: {
      std::int32_t v;
      std::memcpy(&v, value, sizeof v);
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));  // sign-extended
    }
    case Kind::Bool: {
      bool v;
      std::memcpy(&v, value, sizeof v);
      return v ? 1 : 0;
    }
    default:
      return 0;
  }
}

}  // namespace agent_protocol_contracts::wire::detail
