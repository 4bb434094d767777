/*
 * Derives keys, signs and verifies Ed25519 through OpenSSL's EVP calls, with extra scalar and
 * point checks placed before OpenSSL's own verification. Deriving and signing each build a key
 * object from the seed for that one call. Failures come back as an empty optional or false,
 * without saying which step failed.
 */
#include "relay_grants/ed25519.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "edwards25519.hpp"
#include "support/crypto/openssl_ptr.hpp"

namespace orbivel_relay_grants::ed25519 {
namespace {

using Pkey = support::crypto::Key;
using MdCtx = support::crypto::DigestContext;

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Compares from the most significant byte down, so the first differing byte decides: a top byte of
// 0x0f is below 0x10 and gives true at once. S equal to L is refused too. Without this bound, S
// and S + L would satisfy the same equation and one message would have two signatures.
bool scalar_below_order(std::span<const std::uint8_t, 32> s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kGroupOrder[i]) return s[i] < kGroupOrder[i];
  }
  return false;
}

bool is_strong_point(const std::array<std::uint8_t, 32>& encoding) {
  const auto point = edwards25519::decode(encoding);
  return point && !edwards25519::has_small_order(*point);
}

Pkey private_key(const Seed& seed) {
  // OpenSSL keeps its own copy of the seed and wipes it (and the expanded secret) when freed.
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

}  // namespace

bool is_valid_point(const PublicKey& encoding) {
  return edwards25519::decode(encoding).has_value();
}

std::optional<PublicKey> derive_public_key(const Seed& seed) {
  const Pkey key = private_key(seed);
  if (!key) return std::nullopt;
  PublicKey out;
  std::size_t length = out.size();
  // The length goes in as the buffer's capacity and comes back as the bytes written, hence the
  // second test.
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) {
    return std::nullopt;
  }
  return out;
}

std::optional<Signature> sign(const Seed& seed, std::span<const std::uint8_t> message) {
  const Pkey key = private_key(seed);
  const MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return std::nullopt;
  // The digest argument stays null because Ed25519 does its own SHA-512 hashing and OpenSSL
  // refuses a separate digest.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return std::nullopt;
  }
  Signature out;
  std::size_t length = out.size();
  if (EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()) != 1 ||
      length != out.size()) {
    return std::nullopt;
  }
  return out;
}

bool verify_strict(const PublicKey& public_key, const Signature& signature,
                   std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 32> r;
  // The first half of the signature is R and the second half is S.
  std::copy(signature.begin(), signature.begin() + 32, r.begin());
  if (!scalar_below_order(std::span<const std::uint8_t, 32>(signature.data() + 32, 32))) {
    return false;
  }
  // OpenSSL decodes neither R nor checks either point for small order; with a small-order key
  // and R a "signature" can hold for every message.
  if (!is_strong_point(r) || !is_strong_point(public_key)) return false;

  const Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  const MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // The result can be 0 for a mismatch or another value for an error, so only exactly 1 counts as
  // valid.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace orbivel_relay_grants::ed25519
