// Helpers shared by the relay grant tests: hex, fresh keys and grant key texts.
#pragma once

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/encoding/hex.hpp"
#include "support/encoding/uuid.hpp"

namespace orbivel_relay_grants::testing {

// Unwraps the result at once, so it is meant for text known to be valid hexadecimal; malformed
// input goes to the parsers under test instead.
inline std::vector<std::uint8_t> from_hex(std::string_view text) {
  return support::encoding::hex_decode(text).value();
}

// Callers pass exactly 2N digits, for example 64 for N = 32.
template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view text) {
  const auto bytes = from_hex(text);
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& bytes) {
  return support::encoding::hex_encode(support::encoding::ByteView(bytes));
}

// A new seed on each call, so tests that use it must hold for whatever key results.
inline std::array<std::uint8_t, 32> random_seed() {
  std::array<std::uint8_t, 32> seed;
  RAND_bytes(seed.data(), static_cast<int>(seed.size()));
  return seed;
}

inline support::encoding::Uuid uuid(std::string_view text) {
  return support::encoding::Uuid::parse(text).value();
}

// Puts the grant id in as given, without parsing it, and writes the seed as 64 digits.
inline std::string grant_key_text(std::string_view grant_id,
                                  const std::array<std::uint8_t, 32>& seed) {
  return "qzg2." + std::string(grant_id) + "." + to_hex(seed);
}

}  // namespace orbivel_relay_grants::testing
