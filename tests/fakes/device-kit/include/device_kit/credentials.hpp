// Credentials a device holds, made the way the agent's grants and the relay expect them.
#pragma once

#include <cstdint>
#include <string>

namespace device_kit {

struct GrantCredential {
  std::string grant_id;         // canonical UUID
  std::string credential;       // "qzg1." or "qzg2." + grant id + "." + 64 hex
  std::string credential_hash;  // what the agent stores for it
  std::string device_id;        // "g/<grant id>/<uuid>"
};

// qzg1: the agent stores the SHA-256 of the whole credential text.
GrantCredential make_v1_credential();
// qzg2: the credential carries an Ed25519 seed; the agent stores the key's commitment.
GrantCredential make_v2_credential();

struct RelayRoute {
  std::string computer_id;
  std::string registration_epoch;
  std::string route_id;
};

// "qzr1." proof that the holder of a qzg2 credential signs for this route until `expires_at_ms`.
std::string make_relay_proof(const GrantCredential& credential, const RelayRoute& route,
                             std::int64_t expires_at_ms);

}  // namespace device_kit
