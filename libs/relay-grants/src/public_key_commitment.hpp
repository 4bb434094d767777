// What the agent stores for a grant: 64 lowercase hexadecimal digits of the SHA-256 of the
// grant's 32-byte public key.
#pragma once

#include <string>

#include "relay_grants/grant_key.hpp"
#include "support/encoding/sha256.hpp"

namespace orbivel_relay_grants {

inline std::string commitment_of(const PublicKey& public_key) {
  return support::encoding::sha256_hex(support::encoding::ByteView(public_key));
}

}  // namespace orbivel_relay_grants
