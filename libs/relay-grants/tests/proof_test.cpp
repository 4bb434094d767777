/*
 * Checks the relay proof: the message that is signed, the text form that carries it, and the
 * verification of a parsed proof. The fixture makes a new grant key for each test, signs the
 * canonical message and assembles a proof text, which then goes through Proof::parse and verify.
 * Parsing settles the form of the fields and whether the key is a curve point; verification
 * settles the commitment, the expiry and the signature. Malformed texts are therefore tested
 * against parse, and wrong bindings against verify.
 */
#include "relay_grants/proof.hpp"

#include <gtest/gtest.h>

#include "support/encoding/sha256.hpp"
#include "test_support.hpp"

namespace orbivel_relay_grants {
namespace {

using testing::to_hex;
using testing::uuid;

constexpr std::string_view kGrant = "6f1c2a4e-8b3d-4e5f-9a7b-0c1d2e3f4a5b";
constexpr std::string_view kRoute = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::string_view kComputer = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kEpoch = "99999999-8888-4777-a666-555555555555";
// Has 13 digits, on which the text lengths expected below depend. It must stay equal to the
// default expiry text in the fixture's proof method.
constexpr std::int64_t kExpiry = 1767225600000;

// A device with a fresh grant key, signing bindings for the agent kComputer at kEpoch.
class ProofTest : public ::testing::Test {
 protected:
  ProofTest()
      : key_text_(testing::grant_key_text(kGrant, testing::random_seed())),
        key_(signing_key(key_text_).value()),
        commitment_(commitment(key_text_).value()) {}

  // Signs the canonical form of the ids, whatever spelling the proof text uses, so a proof in
  // another spelling carries the same signature.
  std::string signature_hex(std::int64_t expiry) const {
    const std::string message =
        signed_message(uuid(kComputer), uuid(kEpoch), uuid(kGrant), uuid(kRoute), expiry);
    return to_hex(key_.signing_key.sign(support::encoding::as_bytes(message)).value());
  }

  // The proof text with the given spellings of its fields, signed over kExpiry.
  std::string proof(std::string_view grant = kGrant, std::string_view route = kRoute,
                    std::string_view expiry = "1767225600000") const {
    return "qzr1." + std::string(grant) + "." + std::string(route) + "." + std::string(expiry) +
           "." + to_hex(key_.signing_key.public_key()) + "." + signature_hex(kExpiry);
  }

  // The default time is one millisecond before the expiry, the last moment at which a proof is
  // still accepted.
  bool verifies(const Proof& p, std::int64_t now = kExpiry - 1) const {
    return p.verify(uuid(kComputer), uuid(kEpoch), commitment_, now);
  }

  // Must stay declared before the other two members: members are initialised in declaration order,
  // and both are computed from this text.
  std::string key_text_;
  GrantKey key_;
  std::string commitment_;
};

// The ids are given in braces, without hyphens and as an upper-case URN, yet the message must hold
// them in lower case with hyphens. The lines have a fixed order, and the negative expiry shows
// that the sign is kept.
TEST(SignedMessage, CarriesCanonicalFieldsWithoutFinalLineFeed) {
  EXPECT_EQ(
      signed_message(uuid("{11111111-2222-4333-8444-555555555555}"),
                     uuid("9999999988884777A666555555555555"),
                     uuid("URN:UUID:6F1C2A4E-8B3D-4E5F-9A7B-0C1D2E3F4A5B"), uuid(kRoute), -42),
      "orbivel.relay.device.v1\n"
      "11111111-2222-4333-8444-555555555555\n"
      "99999999-8888-4777-a666-555555555555\n"
      "6f1c2a4e-8b3d-4e5f-9a7b-0c1d2e3f4a5b\n"
      "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\n"
      "-42");
}

TEST_F(ProofTest, ProofFromAFreshGrantKeyVerifies) {
  const std::string text = proof();
  // The length is 5 + 36 + 1 + 36 + 1 + 13 + 1 + 64 + 1 + 128: prefix, two UUIDs, expiry, public
  // key and signature, with their dots.
  EXPECT_EQ(text.size(), 286u);
  const auto parsed = Proof::parse(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->grant_id().to_string(), kGrant);
  EXPECT_EQ(parsed->route_id().to_string(), kRoute);
  EXPECT_EQ(parsed->expires_at_ms(), kExpiry);
  EXPECT_TRUE(verifies(*parsed));
}

// Only the text varies here. The signature stays the one over the canonical message, so
// verification succeeds only if parsing brings each field back to the same value.
TEST_F(ProofTest, OtherSpellingsStandForTheSameMessage) {
  const std::string forms[] = {
      proof("6F1C2A4E-8B3D-4E5F-9A7B-0C1D2E3F4A5B"),
      proof("{6f1c2a4e-8b3d-4e5f-9a7b-0c1d2e3f4a5b}", "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d"),
      proof(kGrant, "Urn:Uuid:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"),
      proof(kGrant, kRoute, "+1767225600000"),
      proof(kGrant, kRoute, "0001767225600000"),
      proof(kGrant, kRoute, "+01767225600000"),
  };
  for (const auto& text : forms) {
    const auto parsed = Proof::parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->expires_at_ms(), kExpiry);
    EXPECT_TRUE(verifies(*parsed)) << text;
  }
  std::string upper_hex = proof();
  // The last 193 characters are the key's 64 digits, a dot and the signature's 128 digits; toupper
  // leaves the dot as it is.
  for (std::size_t i = upper_hex.size() - 193; i < upper_hex.size(); ++i) {
    upper_hex[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_hex[i])));
  }
  const auto parsed = Proof::parse(upper_hex);
  ASSERT_TRUE(parsed) << upper_hex;
  EXPECT_TRUE(verifies(*parsed));
}

TEST_F(ProofTest, LengthIsBoundedBeforeAnythingElse) {
  const std::string urn_grant = "urn:uuid:" + std::string(kGrant);
  const std::string urn_route = "urn:uuid:" + std::string(kRoute);
  // Each UUID takes 45 characters with its URN prefix and the expiry 30, which makes 5 + 45 + 1 +
  // 45 + 1 + 30 + 1 + 64 + 1 + 128 = 321.
  const std::string long_proof =
      proof(urn_grant, urn_route, std::string(17, '0') + "1767225600000");
  EXPECT_EQ(long_proof.size(), 321u);
  EXPECT_FALSE(Proof::parse(long_proof));
  // One leading zero fewer gives 320, the longest length accepted. The spelling is otherwise the
  // same, so the refusal above can come only from the length.
  const std::string shortened = proof(urn_grant, urn_route, std::string(16, '0') + "1767225600000");
  EXPECT_EQ(shortened.size(), 320u);
  const auto parsed = Proof::parse(shortened);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(verifies(*parsed));
}

TEST_F(ProofTest, RefusesMalformedTexts) {
  const std::string good = proof();
  const std::string key_hex = to_hex(key_.signing_key.public_key());
  const std::string sig_hex = signature_hex(kExpiry);
  // Joins the fields unchecked, so one field can be broken while the others stay good.
  auto with = [&](std::string_view expiry, std::string_view key, std::string_view sig) {
    return "qzr1." + std::string(kGrant) + "." + std::string(kRoute) + "." + std::string(expiry) +
           "." + std::string(key) + "." + std::string(sig);
  };
  // The expiry entries cover a missing number, a lone or doubled sign, white space, another base,
  // and values one past either end of the 64-bit range. Key and signature entries cover odd digit
  // counts, a byte too few or too many, and a digit that is not hexadecimal.
  const std::string refused[] = {
      "",
      "qzr1",
      "qzr1.",
      "qzr2." + good.substr(5),
      "QZR1." + good.substr(5),
      good + ".",
      good + ".00",
      good.substr(0, good.size() - 1),
      "qzr1." + std::string(kGrant).substr(1) + good.substr(5 + kGrant.size()),
      with("", key_hex, sig_hex),
      with("+", key_hex, sig_hex),
      with("-", key_hex, sig_hex),
      with(" 1767225600000", key_hex, sig_hex),
      with("1767225600000 ", key_hex, sig_hex),
      with("+-1", key_hex, sig_hex),
      with("0x10", key_hex, sig_hex),
      with("9223372036854775808", key_hex, sig_hex),
      with("-9223372036854775809", key_hex, sig_hex),
      with("1767225600000", key_hex.substr(1), sig_hex),
      with("1767225600000", key_hex.substr(2), sig_hex),
      with("1767225600000", key_hex + "00", sig_hex),
      with("1767225600000", key_hex.substr(1) + "g", sig_hex),
      with("1767225600000", key_hex, sig_hex.substr(2)),
      with("1767225600000", key_hex, sig_hex + "00"),
  };
  for (const auto& text : refused) EXPECT_FALSE(Proof::parse(text)) << text;

  // Both ends of the range are still accepted. The signature was made over another expiry, which
  // shows that parse does not check it; only verify does.
  EXPECT_EQ(Proof::parse(with("9223372036854775807", key_hex, sig_hex))->expires_at_ms(),
            INT64_MAX);
  EXPECT_EQ(Proof::parse(with("-9223372036854775808", key_hex, sig_hex))->expires_at_ms(),
            INT64_MIN);
}

TEST_F(ProofTest, RefusesAPublicKeyOffTheCurve) {
  // y = 2 has no x on the curve.
  const std::string off_curve = "02" + std::string(62, '0');
  const std::string good = proof();
  // Replaces just the key: the first part ends where the key begins, 193 characters from the end,
  // and the last part starts at the dot before the signature.
  const std::string text =
      good.substr(0, good.size() - 193) + off_curve + good.substr(good.size() - 129);
  // An equal length means the refusal below cannot be due to the size of the text.
  ASSERT_EQ(text.size(), good.size());
  EXPECT_FALSE(Proof::parse(text));
}

// The expiry is exclusive: the time must be strictly before it, so a proof is already refused in
// the millisecond it names.
TEST_F(ProofTest, ExpiresExactlyAtItsExpiry) {
  const auto parsed = Proof::parse(proof()).value();
  EXPECT_TRUE(verifies(parsed, kExpiry - 1));
  EXPECT_FALSE(verifies(parsed, kExpiry));
  EXPECT_FALSE(verifies(parsed, kExpiry + 1));
}

TEST_F(ProofTest, NeedsTheExactCommitmentAndBinding) {
  const auto parsed = Proof::parse(proof()).value();
  // The commitment is compared as exact text, so the same hash in upper case does not match.
  std::string upper = commitment_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The same grant id with another seed gives another public key, and so another commitment.
  const auto other = commitment(testing::grant_key_text(kGrant, testing::random_seed())).value();
  EXPECT_FALSE(parsed.verify(uuid(kComputer), uuid(kEpoch), upper, kExpiry - 1));
  EXPECT_FALSE(parsed.verify(uuid(kComputer), uuid(kEpoch), other, kExpiry - 1));
  EXPECT_FALSE(parsed.verify(uuid(kComputer), uuid(kEpoch), commitment_.substr(1), kExpiry - 1));
  EXPECT_FALSE(parsed.verify(uuid(kComputer), uuid(kEpoch), "", kExpiry - 1));
  // The computer and epoch ids are swapped. Each has its own line in the signed message, so the
  // message differs and the signature fails.
  EXPECT_FALSE(parsed.verify(uuid(kEpoch), uuid(kComputer), commitment_, kExpiry - 1));

  // A signature over another expiry does not carry over.
  const std::string text = proof();
  // Moves the expiry on by one millisecond and keeps the old signature. The commitment still
  // matches and the time has not run out, so only the signature check can refuse it.
  const std::string later = "qzr1." + std::string(kGrant) + "." + std::string(kRoute) +
                            ".1767225600001." + to_hex(key_.signing_key.public_key()) + "." +
                            signature_hex(kExpiry);
  EXPECT_FALSE(verifies(Proof::parse(later).value()));
}

// The neutral element is a curve point, so parse takes it; strict verification must not, even
// though S = 0 and R = A = O satisfy the verification equation for every message.
TEST_F(ProofTest, RefusesSmallOrderKeyWithMatchingCommitment) {
  const std::string identity = "01" + std::string(62, '0');
  // The signature field is R, the neutral element again, followed by 64 zero digits for S.
  const std::string text = "qzr1." + std::string(kGrant) + "." + std::string(kRoute) +
                           ".1767225600000." + identity + "." + identity + std::string(64, '0');
  const auto parsed = Proof::parse(text);
  ASSERT_TRUE(parsed);
  // Computed from the parsed key itself, so the commitment matches and the refusal has to come
  // from the signature check.
  const auto small_commitment =
      support::encoding::sha256_hex(support::encoding::ByteView(parsed->public_key()));
  EXPECT_FALSE(parsed->verify(uuid(kComputer), uuid(kEpoch), small_commitment, kExpiry - 1));
}

}  // namespace
}  // namespace orbivel_relay_grants
