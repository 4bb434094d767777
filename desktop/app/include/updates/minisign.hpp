// Minisign public keys and signatures, and the check of a file against them.
//
// A public-key file is two lines: "untrusted comment: ..." and the base64 of "Ed", the key id (8
// bytes) and the Ed25519 public key (32 bytes). A signature file is four lines: "untrusted
// comment: ...", the base64 of the algorithm ("ED": the signature is over the file's BLAKE2b-512
// digest; "Ed": over the file itself), the key id and the signature (64 bytes), then "trusted
// comment: ..." and the base64 of the global signature (64 bytes), which is over the signature
// followed by the trusted comment's text. A file is accepted only when the key ids match and both
// signatures hold.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace orbivel_desktop::updates::minisign {

// Longest comment line accepted, its label included.
inline constexpr std::size_t kMaxCommentLine = 1024;

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file, and the base64 of one (as the build setting holds it).
support::Result<PublicKey> parse_public_key(std::string_view file);
support::Result<PublicKey> parse_public_key_base64(std::string_view text);
// The text of a signature file, and the base64 of one (as the updater's document carries it).
support::Result<Signature> parse_signature(std::string_view file);
support::Result<Signature> parse_signature_base64(std::string_view text);

// The key id, the file's signature and the global signature, in that order; each failure says
// which.
support::Result<void> verify(const PublicKey& key, const Signature& signature,
                             std::span<const std::uint8_t> file);

}  // namespace orbivel_desktop::updates::minisign
