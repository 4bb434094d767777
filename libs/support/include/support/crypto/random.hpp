// Secure random bytes from OpenSSL's generator, which is seeded by the operating system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/crypto/error.hpp"
#include "support/encoding/uuid.hpp"
#include "support/expected.hpp"

namespace support::crypto {

// Fills the whole span, or fails and leaves nothing usable in it.
Expected<void, CryptoError> fill_random(std::span<std::uint8_t> out);

Expected<std::vector<std::uint8_t>, CryptoError> random_bytes(std::size_t count);

// A new random (version 4) UUID.
Expected<encoding::Uuid, CryptoError> random_uuid();

}  // namespace support::crypto
