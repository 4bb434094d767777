// A device as tests need one: fresh credentials of both versions, the hashes the agent keeps
// for them, and relay proofs signed with the device's grant key. Every key is made at run time,
// so no secret lives in the tree.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "relay_grants/grant_key.hpp"
#include "relay_grants/proof.hpp"
#include "support/crypto/random.hpp"
#include "support/encoding/hex.hpp"
#include "support/encoding/sha256.hpp"
#include "support/encoding/uuid.hpp"

namespace orbivel_agent::testing {

inline std::string random_hex(std::size_t bytes = 32) {
  return support::encoding::hex_encode(
      support::encoding::ByteView(support::crypto::random_bytes(bytes).value()));
}

inline std::string random_id() {
  return support::crypto::random_uuid().value().to_string();
}

struct DeviceKit {
  std::string grant_id = random_id();
  std::string installation_id = random_id();

  std::string device_id() const { return "g/" + grant_id + "/" + installation_id; }

  // "qzg1.": the agent keeps the SHA-256 of the whole text.
  std::string v1_credential = "qzg1." + grant_id + "." + random_hex();
  std::string v1_hash() const { return support::encoding::sha256_hex(v1_credential); }

  // "qzg2.": the agent keeps the commitment of the Ed25519 key the seed makes.
  std::string v2_credential = "qzg2." + grant_id + "." + random_hex();
  std::string v2_hash() const { return orbivel_relay_grants::commitment(v2_credential).value(); }

  // A relay proof for a stream to `computer_id` at `epoch` over `route_id`, good until
  // `expires_at_ms`.
  std::string relay_proof(std::string_view computer_id, std::string_view epoch,
                          std::string_view route_id, std::int64_t expires_at_ms) const {
    using support::encoding::Uuid;
    const auto key = orbivel_relay_grants::signing_key(v2_credential).value();
    const std::string message = orbivel_relay_grants::signed_message(
        Uuid::parse(computer_id).value(), Uuid::parse(epoch).value(), key.grant_id,
        Uuid::parse(route_id).value(), expires_at_ms);
    const auto signature = key.signing_key.sign(support::encoding::as_bytes(message)).value();
    return "qzr1." + grant_id + "." + std::string(route_id) + "." + std::to_string(expires_at_ms) +
           "." +
           support::encoding::hex_encode(
               support::encoding::ByteView(key.signing_key.public_key())) +
           "." + support::encoding::hex_encode(support::encoding::ByteView(signature));
  }
};

}  // namespace orbivel_agent::testing
