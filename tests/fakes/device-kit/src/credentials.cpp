/*
 * Builds the credential texts and the relay proof that a test device presents. Both makers draw a
 * random grant id and 32 random bytes, derive the stored form from the finished credential text,
 * and pass all three to one helper that adds a device id under the same grant. The proof maker
 * takes such a credential, derives its signing key and signs a route together with an expiry time.
 * Missing random bytes, digests, keys or signatures surface as std::runtime_error.
 */
#include "device_kit/credentials.hpp"

#include <array>
#include <stdexcept>

#include "relay_grants/grant_key.hpp"
#include "relay_grants/proof.hpp"
#include "support/crypto/random.hpp"
#include "support/crypto/sha256.hpp"
#include "support/encoding/hex.hpp"

namespace device_kit {
namespace {

std::string random_uuid() {
  auto uuid = support::crypto::random_uuid();
  if (!uuid) throw std::runtime_error("no random bytes");
  return uuid->to_string();
}

// The text is twice as long as `bytes`: 32 random bytes give 64 hex digits.
std::string random_hex(std::size_t bytes) {
  auto random = support::crypto::random_bytes(bytes);
  if (!random) throw std::runtime_error("no random bytes");
  return support::encoding::hex_encode(support::encoding::ByteView(*random));
}

std::string sha256_hex(std::string_view text) {
  auto digest = support::crypto::sha256(text);
  if (!digest) throw std::runtime_error("no digest");
  return support::encoding::hex_encode(support::encoding::ByteView(*digest));
}

GrantCredential with_device(std::string grant, std::string credential, std::string hash) {
  // Built before the return, which moves `grant` away; the id needs its text first.
  std::string device = "g/" + grant + "/" + random_uuid();
  return {std::move(grant), std::move(credential), std::move(hash), std::move(device)};
}

}  // namespace

GrantCredential make_v1_credential() {
  std::string grant = random_uuid();
  std::string credential = "qzg1." + grant + "." + random_hex(32);
  // The hash covers the prefix and grant id too, so it is taken from the finished text, before the
  // moves below.
  std::string hash = sha256_hex(credential);
  return with_device(std::move(grant), std::move(credential), std::move(hash));
}

GrantCredential make_v2_credential() {
  std::string grant = random_uuid();
  std::string credential = "qzg2." + grant + "." + random_hex(32);
  auto commitment = orbivel_relay_grants::commitment(credential);
  if (!commitment) throw std::runtime_error("no commitment");
  return with_device(std::move(grant), std::move(credential), std::move(*commitment));
}

std::string make_relay_proof(const GrantCredential& credential, const RelayRoute& route,
                             std::int64_t expires_at_ms) {
  using support::encoding::Uuid;
  auto key = orbivel_relay_grants::signing_key(credential.credential);
  auto computer = Uuid::parse(route.computer_id);
  auto epoch = Uuid::parse(route.registration_epoch);
  auto route_id = Uuid::parse(route.route_id);
  if (!key || !computer || !epoch || !route_id) throw std::runtime_error("bad proof inputs");
  // The computer id and epoch go into the signed message but not into the proof text, so whoever
  // checks the proof has to know them already.
  std::string message = orbivel_relay_grants::signed_message(*computer, *epoch, key->grant_id,
                                                             *route_id, expires_at_ms);
  auto signature = key->signing_key.sign(support::encoding::as_bytes(message));
  if (!signature) throw std::runtime_error("signing failed");
  return "qzr1." + key->grant_id.to_string() + "." + route_id->to_string() + "." +
         std::to_string(expires_at_ms) + "." +
         support::encoding::hex_encode(support::encoding::ByteView(key->signing_key.public_key())) +
         "." + support::encoding::hex_encode(support::encoding::ByteView(*signature));
}

}  // namespace device_kit
