// Relay proofs: how a device shows, through the hosted relay, that it holds a grant's key.
//
// Text: "qzr1." grant-id "." route-id "." expiry-ms "." public-key (64 hex) "." signature (128
// hex). The signature covers the message built by signed_message from the parsed values, so a
// proof written with other accepted spellings of the same values stands for the same message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay_grants/grant_key.hpp"

namespace orbivel_relay_grants {

// Proof texts outside 5..320 bytes are refused before they are split.
inline constexpr std::size_t kMaxProofLength = 320;

// "orbivel.relay.device.v1\n{computer}\n{epoch}\n{grant}\n{route}\n{expiry}" with lowercase
// hyphenated UUIDs, plain decimal expiry and no final line feed.
std::string signed_message(const Uuid& computer_id, const Uuid& registration_epoch,
                           const Uuid& grant_id, const Uuid& route_id, std::int64_t expires_at_ms);

class Proof {
 public:
  // Nothing unless the text is a well-formed proof whose public key is a curve point.
  static std::optional<Proof> parse(std::string_view text);

  // False once now_ms reaches the expiry, when the proof's key does not have the given
  // commitment (compared exactly, so an uppercase commitment never matches), or when the
  // signature over the rebuilt message fails strict Ed25519 verification.
  bool verify(const Uuid& computer_id, const Uuid& registration_epoch, std::string_view commitment,
              std::int64_t now_ms) const;

  const Uuid& grant_id() const { return grant_id_; }
  const Uuid& route_id() const { return route_id_; }
  std::int64_t expires_at_ms() const { return expires_at_ms_; }
  const PublicKey& public_key() const { return public_key_; }
  const Signature& signature() const { return signature_; }

 private:
  Proof() = default;

  PublicKey public_key_{};
  Signature signature_{};
  Uuid grant_id_;
  Uuid route_id_;
  std::int64_t expires_at_ms_ = 0;
};

}  // namespace orbivel_relay_grants
