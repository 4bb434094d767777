// The texts the access table trusts: identifiers, digests, device credentials and names.
//
// Every check is exact. Identifiers are compared byte for byte elsewhere, so a text that names
// the same UUID in another spelling is a different identifier and is refused here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orbivel_agent::access {

// "qzl1." + 64 lowercase hexadecimal digits: the token a local client presents as the owner.
inline constexpr std::string_view kLocalTokenPrefix = "qzl1.";
// Device credentials: version 1 is checked by the SHA-256 of the whole text, version 2 by the
// commitment of the Ed25519 key whose seed it carries.
inline constexpr std::string_view kCredentialV1Prefix = "qzg1.";
inline constexpr std::string_view kCredentialV2Prefix = "qzg2.";
inline constexpr std::string_view kRelayProofPrefix = "qzr1.";
// A granted device names itself "g/" + grant id + "/" + installation id.
inline constexpr std::string_view kGrantedDevicePrefix = "g/";
// The credential id of whatever presented the local token.
inline constexpr std::string_view kOwnerCredential = "owner";

// Canonical UUID text: 36 characters, lowercase, hyphenated 8-4-4-4-12.
bool valid_id(std::string_view text);

// Exactly 64 lowercase hexadecimal characters, as tokens and digests are kept.
bool valid_hash(std::string_view text);

// The grant id inside a device credential ("qzg1." or "qzg2.", a canonical id, ".", 64
// lowercase hexadecimal digits and nothing more); nothing for any other text.
std::optional<std::string> grant_id(std::string_view credential);

// A device's display name: 1 to 100 bytes of UTF-8 with something other than white space in
// it, no control character (below U+0020, or U+007F to U+009F) and no embedding, override or
// isolate control (U+202A to U+202E, U+2066 to U+2069).
bool valid_name(std::string_view name);

}  // namespace orbivel_agent::access
