// Version-2 grant keys: "qzg2." + grant UUID + "." + 64 hexadecimal digits of an Ed25519 seed.
//
// A grant key is a secret credential. The agent keeps only its commitment, the lowercase
// hexadecimal SHA-256 of the grant's public key, so a stolen store does not admit anybody.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/encoding/uuid.hpp"

namespace orbivel_relay_grants {

using support::encoding::Uuid;

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// A grant's Ed25519 key pair. The private key is wiped when the value is destroyed or moved
// from; copies are not allowed so that no unwiped copy can linger.
class SigningKey {
 public:
  // Derives the public key as RFC 8032 prescribes; nothing if the derivation fails.
  static std::optional<SigningKey> from_private_key(const std::array<std::uint8_t, 32>& seed);

  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey();

  const PublicKey& public_key() const { return public_key_; }

  // An Ed25519 signature over the message, as a device signs a relay binding.
  std::optional<Signature> sign(std::span<const std::uint8_t> message) const;

 private:
  SigningKey() = default;

  std::array<std::uint8_t, 32> private_key_{};
  PublicKey public_key_{};
};

struct GrantKey {
  Uuid grant_id;
  SigningKey signing_key;
};

// Reads a version-2 grant key; nothing unless the text has exactly that form.
std::optional<GrantKey> signing_key(std::string_view grant_key);

// The commitment of a grant key; nothing when signing_key gives nothing.
std::optional<std::string> commitment(std::string_view grant_key);

}  // namespace orbivel_relay_grants
