// Ed25519 signing (RFC 8032, deterministic) and the SHA-512 it rests on, in portable C++ for the
// page's module, which has no OpenSSL. Signing only: the agent verifies, strictly, with its own.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace libclient::ed25519 {

using Seed = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using Sha512Digest = std::array<std::uint8_t, 64>;

Sha512Digest sha512(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {},
                    std::span<const std::uint8_t> c = {});

PublicKey public_key(const Seed& seed);
Signature sign(const Seed& seed, std::span<const std::uint8_t> message);

}  // namespace libclient::ed25519
