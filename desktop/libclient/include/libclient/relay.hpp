// Admission to the hosted relay, as pure functions: the identity a relay ticket is asked for,
// the check of the ticket the control plane returns and the proof signed for it, and the
// rewrite of the page's first frame on a relayed socket.
//
// Each yields nothing, without detail, when a check fails: the callers know what to tell the
// user. Nothing here reads a clock or does I/O; the caller passes the time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/encoding/uuid.hpp"

namespace libclient::relay {

// A credential of this form signs relay proofs: "qzg2." grant-UUID "." 64 hexadecimal digits
// (the Ed25519 seed).
inline constexpr std::string_view kGrantKeyPrefix = "qzg2.";
inline constexpr std::string_view kProofPrefix = "qzr1.";
inline constexpr std::string_view kSignedLabel = "orbivel.relay.device.v1";
// A ticket reply longer than this is not looked at.
inline constexpr std::size_t kMaxTicketReply = 2048;
// How far ahead of now a ticket may expire.
inline constexpr std::int64_t kMaxTicketLifetimeMs = 960'000;
inline constexpr std::size_t kMaxHelloFrame = 16'384;

// The identity a ticket is requested for; every field in canonical lowercase form.
struct RelayCandidate {
  std::string computer_id;
  std::string registration_epoch;
  std::string grant_id;
  std::string fingerprint;
  friend bool operator==(const RelayCandidate&, const RelayCandidate&) = default;
};

// What a relayed socket carries for its whole life; never changed once made.
struct RelayAuthorization {
  std::string ticket;  // as received
  std::string proof;
  std::string grant_id;
  std::int64_t expiry = 0;  // Unix milliseconds
  friend bool operator==(const RelayAuthorization&, const RelayAuthorization&) = default;
};

// What a ticket is bound to, as the control plane's reply carries it.
struct Binding {
  support::encoding::Uuid route_id;
  support::encoding::Uuid computer_id;
  support::encoding::Uuid registration_epoch;
  std::string fingerprint;
  std::optional<support::encoding::Uuid> grant_id;
  std::int64_t expires_at = 0;
};

// {"ticket": text, "binding": {...}}: a repeated or missing key, or a value of the wrong type,
// refuses it; unknown keys are ignored.
struct Ticket {
  std::string ticket;
  Binding binding;
};
std::optional<Ticket> read_ticket(std::string_view text);

std::optional<RelayCandidate> relay_candidate(std::string_view computer_id,
                                              std::string_view registration_epoch,
                                              std::string_view fingerprint,
                                              std::string_view credential);

std::optional<RelayAuthorization> accept_relay(const RelayCandidate& candidate,
                                               std::string_view credential, std::string_view reply,
                                               std::int64_t now_ms);

// The relay proof for a binding: "qzr1." grant "." route "." expiry "." public key (64 hex) "."
// signature (128 hex), over the six lines of the signed message.
std::optional<std::string> sign(std::string_view credential, const Binding& binding);

// The page's hello with the relay proof in place of its credential; nothing for any other
// frame, or a hello that does not belong to the authorization's grant.
std::optional<std::vector<std::uint8_t>> relay_hello_frame(std::span<const std::uint8_t> frame,
                                                           const RelayAuthorization& authorization);

}  // namespace libclient::relay
