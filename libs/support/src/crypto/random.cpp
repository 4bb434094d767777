/*
 * Fills buffers from OpenSSL's RAND_bytes and builds byte vectors and UUIDs on top of that. A
 * failure travels up as a CryptoError, so callers never receive a partly random result. An empty
 * request succeeds without calling OpenSSL.
 */
#include "support/crypto/random.hpp"

#include <openssl/rand.h>

#include <climits>

#include "support/crypto/openssl_error.hpp"
#include "support/crypto/wipe.hpp"

namespace support::crypto {

Expected<void, CryptoError> fill_random(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int count; larger requests are served in pieces.
  std::span<std::uint8_t> rest = out;
  while (!rest.empty()) {
    std::size_t piece = std::min<std::size_t>(rest.size(), INT_MAX);
    if (RAND_bytes(rest.data(), static_cast<int>(piece)) != 1) {
      // Clears the whole of out, including pieces filled by earlier rounds, before the error is
      // returned.
      wipe(out);
      return unexpected(openssl_error("secure random bytes are unavailable"));
    }
    rest = rest.subspan(piece);
  }
  return {};
}

Expected<std::vector<std::uint8_t>, CryptoError> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  auto filled = fill_random(bytes);
  SUPPORT_RETURN_IF_ERROR(filled);
  return bytes;
}

Expected<encoding::Uuid, CryptoError> random_uuid() {
  std::array<std::uint8_t, 16> random;
  auto filled = fill_random(random);
  SUPPORT_RETURN_IF_ERROR(filled);
  // The 16 random bytes lose six bits here to the fixed version and variant fields.
  return encoding::Uuid::from_random_bytes(random);
}

}  // namespace support::crypto
