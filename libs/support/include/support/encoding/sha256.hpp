// SHA-256 (FIPS 180-4) in portable code, for the parts that also run as WebAssembly where
// OpenSSL is not available. Native code may use support/crypto instead; both give the same digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/encoding/bytes.hpp"

namespace support::encoding {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Streaming form: feed any number of pieces, then take the digest once.
class Sha256 {
 public:
  Sha256();

  void update(ByteView bytes);
  void update(std::string_view bytes) { update(as_bytes(bytes)); }

  // Ends the computation; the object starts over afterwards.
  Sha256Digest finish();

 private:
  void compress(const std::uint8_t* block);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_;
  std::size_t buffered_ = 0;
  std::uint64_t total_bytes_ = 0;
};

Sha256Digest sha256(ByteView bytes);
inline Sha256Digest sha256(std::string_view bytes) {
  return sha256(as_bytes(bytes));
}

// The digest as 64 lowercase hexadecimal characters.
std::string sha256_hex(ByteView bytes);
inline std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(as_bytes(bytes));
}

}  // namespace support::encoding
