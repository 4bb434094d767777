/*
 * Checks Ed25519 key derivation, signing and strict verification against published vectors and
 * against forged inputs. The vector test compares keys and signatures byte for byte; the later
 * tests alter a good input, or build values that satisfy the verification equation, and expect a
 * refusal. Signatures are handled as 64 bytes, R in the first 32 and S in the last 32, with
 * numbers in little-endian order. The tests share only the constant vector table, so they do not
 * depend on the order they run in.
 */
#include "relay_grants/ed25519.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

#include "test_support.hpp"

namespace orbivel_relay_grants::ed25519 {
namespace {

using orbivel_relay_grants::testing::array_from_hex;
using orbivel_relay_grants::testing::from_hex;

// The fields are hexadecimal text: 64 digits for the seed and the public key, 128 for the
// signature. The message may be empty, as in the first vector.
struct Rfc8032Vector {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
constexpr Rfc8032Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, MatchesRfc8032Vectors) {
  for (const auto& v : kVectors) {
    const auto seed = array_from_hex<32>(v.seed);
    const auto message = from_hex(v.message);
    EXPECT_EQ(derive_public_key(seed), array_from_hex<32>(v.public_key));
    // Ed25519 signing is deterministic, so the result can be compared with a fixed signature.
    EXPECT_EQ(sign(seed, message), array_from_hex<64>(v.signature));
    EXPECT_TRUE(
        verify_strict(array_from_hex<32>(v.public_key), array_from_hex<64>(v.signature), message));
  }
}

TEST(Ed25519, RefusesTamperedSignaturesAndMessages) {
  const auto& v = kVectors[1];
  const auto public_key = array_from_hex<32>(v.public_key);
  auto signature = array_from_hex<64>(v.signature);
  auto message = from_hex(v.message);
  // Turns 0x72 into 0x73. The same XOR after the check restores the byte, so the second refusal
  // can come only from the changed signature.
  message[0] ^= 1;
  EXPECT_FALSE(verify_strict(public_key, signature, message));
  message[0] ^= 1;
  // Byte 5 belongs to R, so S keeps its valid value here.
  signature[5] ^= 1;
  EXPECT_FALSE(verify_strict(public_key, signature, message));
}

// S + L satisfies the verification equation as well as S does; only the range check refuses it.
TEST(Ed25519, RefusesScalarNotBelowGroupOrder) {
  const auto& v = kVectors[0];
  auto signature = array_from_hex<64>(v.signature);
  // The group order L, least significant byte first, which is also how S is stored.
  const auto order =
      array_from_hex<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  // Adds L to S byte by byte, carrying upwards. The lowest bytes give 0x5f + 0xed = 0x14c, so 0x4c
  // is stored and 1 is carried.
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + order[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum & 0xff);
    carry = sum >> 8;
  }
  // The top bytes are 0x0b and 0x10, so the sum fits in 32 bytes; a lost carry would leave a
  // number other than S + L.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(verify_strict(array_from_hex<32>(v.public_key), signature, from_hex(v.message)));

  // S = L is the smallest value out of range, which pins the boundary of the check.
  auto exactly_order = array_from_hex<64>(v.signature);
  std::copy(order.begin(), order.end(), exactly_order.begin() + 32);
  EXPECT_FALSE(verify_strict(array_from_hex<32>(v.public_key), exactly_order, from_hex(v.message)));
}

// With the neutral element as key and as R and S = 0, [S]B - [k]A = R holds for any message.
TEST(Ed25519, RefusesSmallOrderPublicKey) {
  const auto identity =
      array_from_hex<32>("0100000000000000000000000000000000000000000000000000000000000000");
  // Zero initialisation supplies S = 0; only the R half is filled in below.
  Signature signature{};
  std::copy(identity.begin(), identity.end(), signature.begin());
  const std::vector<std::uint8_t> message = {'h', 'i'};
  EXPECT_FALSE(verify_strict(identity, signature, message));
}

// A real key with R the neutral element and S = k a mod L: the equation holds, R is small order.
TEST(Ed25519, RefusesSmallOrderR) {
  const auto seed = testing::random_seed();
  const auto public_key = derive_public_key(seed).value();
  const std::vector<std::uint8_t> message = {'r', 'e', 'l', 'a', 'y'};
  const auto r =
      array_from_hex<32>("0100000000000000000000000000000000000000000000000000000000000000");

  // Repeats the key expansion of RFC 8032, because the forgery needs the secret scalar a itself.
  // SHA-512 fills the 64 bytes, and the first 32 become a.
  std::array<std::uint8_t, 64> expanded;
  EVP_Digest(seed.data(), seed.size(), expanded.data(), nullptr, EVP_sha512(), nullptr);
  // Clamping clears the low three bits, clears bit 255 and sets bit 254. Without it a would not
  // match the public key derived from the seed.
  expanded[0] &= 248;
  expanded[31] &= 127;
  expanded[31] |= 64;
  // The challenge k is the hash of R, then the public key, then the message; another order would
  // give a k that the verifier does not compute.
  std::vector<std::uint8_t> transcript(r.begin(), r.end());
  transcript.insert(transcript.end(), public_key.begin(), public_key.end());
  transcript.insert(transcript.end(), message.begin(), message.end());
  std::array<std::uint8_t, 64> k_bytes;
  EVP_Digest(transcript.data(), transcript.size(), k_bytes.data(), nullptr, EVP_sha512(), nullptr);

  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  auto bn = [](BIGNUM* b) { return std::unique_ptr<BIGNUM, decltype(&BN_free)>(b, BN_free); };
  const auto order_bytes =
      array_from_hex<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  auto order = bn(BN_lebin2bn(order_bytes.data(), 32, nullptr));
  auto a = bn(BN_lebin2bn(expanded.data(), 32, nullptr));
  auto k = bn(BN_lebin2bn(k_bytes.data(), 64, nullptr));
  auto s = bn(BN_new());
  // Since [S]B = [k a]B = [k]A, subtracting [k]A leaves the neutral element, which is R. The
  // 64-byte k needs no reduction first, as the product is taken modulo L.
  BN_mod_mul(s.get(), k.get(), a.get(), order.get(), ctx.get());

  Signature signature{};
  std::copy(r.begin(), r.end(), signature.begin());
  // Pads S with zeros to 32 bytes, since a small S would otherwise come out shorter than its
  // field.
  ASSERT_EQ(BN_bn2lebinpad(s.get(), signature.data() + 32, 32), 32);
  EXPECT_FALSE(verify_strict(public_key, signature, message));

  // The same construction with an honest signature still verifies.
  EXPECT_TRUE(verify_strict(public_key, sign(seed, message).value(), message));
}

}  // namespace
}  // namespace orbivel_relay_grants::ed25519
