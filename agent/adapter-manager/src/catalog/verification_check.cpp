/*
 * Decides whether a package digest matches its catalog entry, first by checksum and then, if the
 * entry carries a signature, by Ed25519 under a key the host trusts. An entry without a signature
 * passes on the checksum alone.
 */
#include "orbivel_adapter_manager/catalog/verification_check.hpp"

#include <algorithm>

#include "relay_grants/ed25519.hpp"
#include "support/encoding/hex.hpp"

namespace orbivel_adapter_manager::catalog {

Expected<void> verify_digest(const Verification& verification,
                             const support::encoding::Sha256Digest& digest, const Host& host) {
  std::string expected = verification.sha256;
  // The catalog may use upper-case hex, so it is folded before the text comparison.
  std::transform(expected.begin(), expected.end(), expected.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (expected != support::encoding::hex_encode(digest)) return fail("package checksum mismatch");
  if (!verification.signature) return {};

  const Signature& signature = *verification.signature;
  auto key = host.trusted_keys.find(signature.key_id);
  if (key == host.trusted_keys.end()) return fail("unknown signing key");
  if (!orbivel_relay_grants::ed25519::is_valid_point(key->second)) {
    return fail("invalid signing key");
  }
  auto bytes = support::encoding::hex_decode(signature.ed25519);
  if (!bytes) return fail(bytes.error().message);
  // The length must be settled before the copy below, which writes as many bytes as were decoded.
  if (bytes->size() != 64) return fail("signature must be 64 bytes");
  orbivel_relay_grants::ed25519::Signature raw;
  std::copy(bytes->begin(), bytes->end(), raw.begin());
  // The signed message is the raw digest, not its hex text or the package itself.
  if (!orbivel_relay_grants::ed25519::verify_strict(key->second, raw, digest)) {
    return fail("package signature verification failed");
  }
  return {};
}

}  // namespace orbivel_adapter_manager::catalog
