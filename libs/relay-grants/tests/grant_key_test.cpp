/*
 * Checks how grant key texts are parsed into a grant id and a signing key, and how the commitment
 * is computed from them. A text is a fixed prefix, a UUID and a 64-digit seed, joined by dots. The
 * fixed key uses the first RFC 8032 seed, so its public key is known in advance. Both signing_key
 * and commitment are run over the malformed texts, as each takes the raw text itself.
 */
#include "relay_grants/grant_key.hpp"

#include <gtest/gtest.h>

#include "support/encoding/sha256.hpp"
#include "test_support.hpp"

namespace orbivel_relay_grants {
namespace {

using testing::array_from_hex;
using testing::grant_key_text;

constexpr std::string_view kGrant = "6f1c2a4e-8b3d-4e5f-9a7b-0c1d2e3f4a5b";
constexpr std::string_view kSeed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublicKey =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

std::string rfc_grant_key() {
  return "qzg2." + std::string(kGrant) + "." + std::string(kSeed);
}

TEST(GrantKey, DerivesTheRfc8032KeyPair) {
  const std::string text = rfc_grant_key();
  // The length is 5 for the prefix, 36 for the UUID, 1 for the dot and 64 for the seed.
  EXPECT_EQ(text.size(), 106u);
  const auto key = signing_key(text);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->grant_id.to_string(), kGrant);
  EXPECT_EQ(key->signing_key.public_key(), array_from_hex<32>(kPublicKey));
}

TEST(GrantKey, CommitmentIsLowercaseSha256OfThePublicKey) {
  const auto public_key = array_from_hex<32>(kPublicKey);
  // The hash covers the 32 raw key bytes, not their hexadecimal text, and leaves out the grant id.
  const auto expected = support::encoding::sha256_hex(support::encoding::ByteView(public_key));
  EXPECT_EQ(commitment(rfc_grant_key()), expected);
  EXPECT_TRUE(support::encoding::is_lower_hex(expected));
  EXPECT_EQ(expected.size(), 64u);
}

// UUID and seed may be spelled in several ways, but the commitment depends on the decoded key, so
// a holder's choice of spelling cannot change it.
TEST(GrantKey, SpellingsOfTheSameKeyShareOneCommitment) {
  const auto expected = commitment(rfc_grant_key()).value();
  std::string upper_seed(kSeed);
  for (char& c : upper_seed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string forms[] = {
      "qzg2.6f1c2a4e8b3d4e5f9a7b0c1d2e3f4a5b." + std::string(kSeed),
      "qzg2.{6f1c2a4e-8b3d-4e5f-9a7b-0c1d2e3f4a5b}." + std::string(kSeed),
      "qzg2.URN:UUID:6F1C2A4E-8B3D-4E5F-9A7B-0C1D2E3F4A5B." + std::string(kSeed),
      "qzg2." + std::string(kGrant) + "." + upper_seed,
  };
  for (const auto& form : forms) EXPECT_EQ(commitment(form), expected) << form;
}

// The prefix is matched exactly, including its case, although the UUID and the seed accept either
// case. Nothing may stand before or after the key, not even white space.
TEST(GrantKey, RefusesMalformedKeys) {
  const std::string seed(kSeed);
  const std::string grant(kGrant);
  const std::string refused[] = {
      "",
      "qzg2.",
      "qzg1." + grant + "." + seed,
      "QZG2." + grant + "." + seed,
      "qzr1." + grant + "." + seed,
      " qzg2." + grant + "." + seed,
      "qzg2." + grant + seed,                        // no separator
      "qzg2." + grant + "." + seed.substr(1),        // 63 digits
      "qzg2." + grant + "." + seed + "0",            // 65 digits
      "qzg2." + grant + "." + seed.substr(1) + "g",  // not hexadecimal
      "qzg2." + grant + "." + seed + "\n",           // trailing line feed
      "qzg2." + grant.substr(1) + "." + seed,        // not a UUID
      "qzg2.x." + grant + "." + seed,                // only the first "." separates
      "qzg2." + grant + "." + seed.substr(0, 32) + "." + seed.substr(32),
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(signing_key(text)) << text;
    EXPECT_FALSE(commitment(text)) << text;
  }
}

TEST(GrantKey, FreshKeysSignWhatTheirPublicKeyVerifies) {
  // Not const, because the signing key is moved out of it below.
  auto key = signing_key(grant_key_text(kGrant, testing::random_seed())).value();
  const std::vector<std::uint8_t> message = {1, 2, 3};
  const auto signature = key.signing_key.sign(message);
  ASSERT_TRUE(signature);
  auto moved = std::move(key.signing_key);
  // The move leaves the public key readable in the source; only signing with it changes.
  EXPECT_EQ(moved.public_key(), key.signing_key.public_key());
  // A moved-from key no longer holds the secret, so it signs with an all-zero seed.
  EXPECT_NE(key.signing_key.sign(message), signature);
  // Equality is a fair test here because the same key and message always give the same Ed25519
  // signature.
  EXPECT_EQ(moved.sign(message), signature);
}

}  // namespace
}  // namespace orbivel_relay_grants
