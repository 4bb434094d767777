// Ed25519 over OpenSSL, with the checks of strict verification that OpenSSL leaves out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace orbivel_relay_grants::ed25519 {

using PublicKey = std::array<std::uint8_t, 32>;
using Seed = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// Whether the bytes are the canonical compressed encoding of a curve point.
bool is_valid_point(const PublicKey& encoding);

// RFC 8032 key derivation: SHA-512 of the seed, clamped, times the base point.
std::optional<PublicKey> derive_public_key(const Seed& seed);

std::optional<Signature> sign(const Seed& seed, std::span<const std::uint8_t> message);

// Strict verification: S below the group order, R and the public key canonical curve points of
// more than small order, and [S]B - [k]A encoding to exactly the bytes of R.
bool verify_strict(const PublicKey& public_key, const Signature& signature,
                   std::span<const std::uint8_t> message);

}  // namespace orbivel_relay_grants::ed25519
