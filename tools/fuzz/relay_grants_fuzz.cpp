// Relay proofs, route bindings and grant keys. The first byte picks what the rest is fed to:
//   0  a proof: what parses is within the length bound, is written again in its canonical
//      spelling, which parses to the same values and writes itself; it verifies, at any time
//      before its expiry and with its key's own commitment, exactly when its signature is a
//      strict Ed25519 signature of the rebuilt message; never at its expiry, nor with the
//      commitment in uppercase;
//   1  a binding: what reads from text reads the same from the parsed value, and what does not
//      parse as JSON does not read (its written form reading back is the discovery_record
//      target's, through the conformance driver's contract subcommand);
//   2  a grant key: it has a commitment exactly when it has a signing key, the commitment is
//      the lowercase SHA-256 of the public key, and a proof signed with the key verifies, while
//      the same proof with one signature bit flipped, or at its expiry, does not.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "check.hpp"
#include "relay_grants/binding.hpp"
#include "relay_grants/ed25519.hpp"
#include "relay_grants/grant_key.hpp"
#include "relay_grants/proof.hpp"
#include "support/encoding/bytes.hpp"
#include "support/encoding/hex.hpp"
#include "support/encoding/sha256.hpp"
#include "support/json/parse.hpp"

namespace grants = orbivel_relay_grants;
namespace encoding = support::encoding;
namespace json = support::json;

namespace {

const grants::Uuid kComputer = *grants::Uuid::parse("11111111-2222-4333-8444-555555555555");
const grants::Uuid kEpoch = *grants::Uuid::parse("99999999-8888-4777-a666-555555555555");
const grants::Uuid kRoute = *grants::Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
constexpr std::int64_t kExpiry = 1767225600000;

std::string proof_text(const grants::Uuid& grant, const grants::Uuid& route, std::int64_t expiry,
                       const grants::PublicKey& key, const grants::Signature& signature) {
  return "qzr1." + grant.to_string() + "." + route.to_string() + "." + std::to_string(expiry) +
         "." + encoding::hex_encode(key) + "." + encoding::hex_encode(signature);
}

std::string canonical(const grants::Proof& p) {
  return proof_text(p.grant_id(), p.route_id(), p.expires_at_ms(), p.public_key(), p.signature());
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

void check_proof(std::string_view text) {
  const auto proof = grants::Proof::parse(text);
  if (!proof) return;
  FUZZ_CHECK(text.size() >= 5 && text.size() <= grants::kMaxProofLength);
  FUZZ_CHECK(grants::ed25519::is_valid_point(proof->public_key()));
  const std::string written = canonical(*proof);
  const auto again = grants::Proof::parse(written);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->grant_id() == proof->grant_id() && again->route_id() == proof->route_id() &&
             again->expires_at_ms() == proof->expires_at_ms() &&
             again->public_key() == proof->public_key() &&
             again->signature() == proof->signature());
  FUZZ_CHECK(canonical(*again) == written);

  const std::string commitment = encoding::sha256_hex(proof->public_key());
  const std::int64_t expiry = proof->expires_at_ms();
  FUZZ_CHECK(!proof->verify(kComputer, kEpoch, commitment, expiry));
  if (expiry == std::numeric_limits<std::int64_t>::min()) return;
  const std::string message =
      grants::signed_message(kComputer, kEpoch, proof->grant_id(), proof->route_id(), expiry);
  const bool signed_right = grants::ed25519::verify_strict(
      proof->public_key(), proof->signature(), encoding::as_bytes(std::string_view(message)));
  FUZZ_CHECK(proof->verify(kComputer, kEpoch, commitment, expiry - 1) == signed_right);
  FUZZ_CHECK(!proof->verify(kComputer, kEpoch, upper(commitment), expiry - 1) ||
             upper(commitment) == commitment);
}

void check_binding(std::string_view text) {
  const auto binding = grants::read_binding(text);
  if (const auto value = json::parse(text)) {
    const auto from_value = grants::read_binding_value(*value);
    FUZZ_CHECK(from_value.has_value() == binding.has_value());
    if (binding) FUZZ_CHECK(*from_value == *binding);
  } else {
    FUZZ_CHECK(!binding);
  }
}

void check_grant_key(std::string_view text) {
  const auto key = grants::signing_key(text);
  const auto commitment = grants::commitment(text);
  FUZZ_CHECK(key.has_value() == commitment.has_value());
  if (!key) return;
  const grants::PublicKey& public_key = key->signing_key.public_key();
  FUZZ_CHECK(*commitment == encoding::sha256_hex(public_key));
  FUZZ_CHECK(commitment->size() == 64 && encoding::is_lower_hex(*commitment));

  const std::string message =
      grants::signed_message(kComputer, kEpoch, key->grant_id, kRoute, kExpiry);
  const auto signature = key->signing_key.sign(encoding::as_bytes(std::string_view(message)));
  FUZZ_CHECK(signature);
  const auto proof =
      grants::Proof::parse(proof_text(key->grant_id, kRoute, kExpiry, public_key, *signature));
  FUZZ_CHECK(proof);
  FUZZ_CHECK(proof->verify(kComputer, kEpoch, *commitment, kExpiry - 1));
  FUZZ_CHECK(!proof->verify(kComputer, kEpoch, *commitment, kExpiry));
  FUZZ_CHECK(!proof->verify(kEpoch, kComputer, *commitment, kExpiry - 1));

  grants::Signature flipped = *signature;
  const std::size_t bit = message.size() % (flipped.size() * 8);
  flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  const auto forged =
      grants::Proof::parse(proof_text(key->grant_id, kRoute, kExpiry, public_key, flipped));
  FUZZ_CHECK(forged && !forged->verify(kComputer, kEpoch, *commitment, kExpiry - 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = orbivel_fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      check_proof(text);
      break;
    case 1:
      check_binding(text);
      break;
    default:
      check_grant_key(text);
      break;
  }
  return 0;
}
