// Digest and signature checks of downloaded bytes, with a test signing key.
#include <gtest/gtest.h>

#include "orbivel_adapter_manager/catalog/verification_check.hpp"
#include "relay_grants/ed25519.hpp"
#include "support/crypto/sha256.hpp"
#include "support/encoding/hex.hpp"

namespace orbivel_adapter_manager::catalog {
namespace {

namespace ed25519 = orbivel_relay_grants::ed25519;
using support::encoding::hex_encode;

// The fixed seed makes the key pair and signatures repeatable. The host starts from the agent's
// defaults, which trust no key, so "release-1" is the only trusted name.
class VerifyDigest : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_.fill(7);
    digest_ = *support::crypto::sha256(std::string_view("package bytes"));
    host_ = agent_host();
    host_.trusted_keys["release-1"] = *ed25519::derive_public_key(seed_);
  }

  // The key id is just a label here: the same seed signs whatever name is given. A signature
  // labelled "release-2" is therefore valid in itself and fails only because the host does not
  // know that name.
  Verification signed_by(std::string key_id) const {
    auto signature = ed25519::sign(seed_, digest_);
    return Verification{hex_encode(digest_), Signature{std::move(key_id), hex_encode(*signature)}};
  }

  ed25519::Seed seed_{};
  support::encoding::Sha256Digest digest_{};
  Host host_;
};

TEST_F(VerifyDigest, DigestIsComparedWithoutRegardToCase) {
  std::string upper = hex_encode(digest_);
  // The cast to unsigned char is required because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_digest(Verification{upper, std::nullopt}, digest_, host_));

  std::string other = hex_encode(digest_);
  // Choosing between two digits guarantees a change whatever the first digit was.
  other[0] = other[0] == '0' ? '1' : '0';
  EXPECT_EQ(verify_digest(Verification{other, std::nullopt}, digest_, host_).error().message,
            "package checksum mismatch");
}

TEST_F(VerifyDigest, SignatureOverTheRawDigestWithATrustedKey) {
  EXPECT_TRUE(verify_digest(signed_by("release-1"), digest_, host_));
  EXPECT_EQ(verify_digest(signed_by("release-2"), digest_, host_).error().message,
            "unknown signing key");

  Verification tampered = signed_by("release-1");
  // The replacement is still a hexadecimal digit, so decoding succeeds and the signature check
  // itself must fail.
  tampered.signature->ed25519[10] = tampered.signature->ed25519[10] == 'a' ? 'b' : 'a';
  EXPECT_EQ(verify_digest(tampered, digest_, host_).error().message,
            "package signature verification failed");

  // A signature over the hexadecimal text instead of the raw bytes does not pass.
  Verification over_text = signed_by("release-1");
  const std::string text = hex_encode(digest_);
  // This signs 64 characters of text, whereas the accepted form signs the 32 raw bytes.
  auto wrong = ed25519::sign(seed_, support::encoding::as_bytes(text));
  over_text.signature->ed25519 = hex_encode(*wrong);
  EXPECT_EQ(verify_digest(over_text, digest_, host_).error().message,
            "package signature verification failed");

  Verification odd = signed_by("release-1");
  // Dropping one of the 128 digits makes the text undecodable, and the decoder's own message
  // reaches the caller.
  odd.signature->ed25519.pop_back();
  EXPECT_EQ(verify_digest(odd, digest_, host_).error().message, "Odd number of digits");
}

TEST_F(VerifyDigest, WeakKeysAreRefused) {
  // The identity point, of small order: OpenSSL alone would accept some signatures under it.
  SigningPublicKey identity{};
  // The encoding stores the y coordinate with its lowest byte first, so a leading 1 followed by
  // zeros means y = 1.
  identity[0] = 1;
  host_.trusted_keys["release-1"] = identity;
  Verification v = signed_by("release-1");
  EXPECT_FALSE(verify_digest(v, digest_, host_));

  SigningPublicKey not_a_point;
  // All bits set encodes a y of 2^255 - 1, above the field prime 2^255 - 19. The message shows
  // that the key is blamed, not the signature.
  not_a_point.fill(0xff);
  host_.trusted_keys["release-1"] = not_a_point;
  EXPECT_EQ(verify_digest(v, digest_, host_).error().message, "invalid signing key");
}

// Because signatures are not required by default, the digest tests above can pass a verification
// that has none.
TEST(AgentHost, DefaultsTrustNoKeyAndAllowUnsigned) {
  const Host host = agent_host();
  EXPECT_EQ(host.platform, "linux-x64");
  EXPECT_EQ(host.capabilities, (std::set<std::string>{"approvals", "questions",
                                                      "runtime.preparation.v1", "stream.text"}));
  EXPECT_TRUE(host.trusted_keys.empty());
  EXPECT_EQ(host.bridge_version, 2u);
  EXPECT_EQ(host.grammar_version, 1u);
  EXPECT_FALSE(host.require_signatures);
}

}  // namespace
}  // namespace orbivel_adapter_manager::catalog
