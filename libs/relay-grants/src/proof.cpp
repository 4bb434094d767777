/*
 * Parses relay proofs, rebuilds the message they sign and verifies them. Proof::parse settles only
 * the form of the text, so a parsed proof is still unproven until verify has checked expiry,
 * commitment and signature, in that order. The computer and epoch are not in the proof text; the
 * caller of verify supplies them.
 */
#include "relay_grants/proof.hpp"

#include <openssl/crypto.h>

#include <array>
#include <limits>
#include <vector>

#include "relay_grants/ed25519.hpp"
#include "public_key_commitment.hpp"
#include "support/encoding/bytes.hpp"
#include "support/encoding/hex.hpp"

namespace orbivel_relay_grants {
namespace {

constexpr std::string_view kPrefix = "qzr1.";
constexpr std::string_view kMessageHeader = "orbivel.relay.device.v1";

// Keeps empty pieces, so the count is the number of dots plus one: "a..b" gives three. The pieces
// are views into the text and must not outlive it.
std::vector<std::string_view> split_at_dots(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// An optional "+" or "-", then one or more decimal digits, within the signed 64-bit range.
std::optional<std::int64_t> parse_expiry(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The negative side reaches one further than the positive: 2^63 against 2^63 - 1.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying so the value cannot wrap. With the positive limit
    // 9223372036854775807 and magnitude 922337203685477580, a next digit of 7 passes, while 8
    // lowers the bound to 922337203685477579 and is refused.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // 2^63 has no positive signed counterpart to negate, so the minimum is returned directly.
  return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(magnitude);
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_hex(std::string_view text) {
  // Fixing the text length first keeps the copy below within the array.
  if (text.size() != 2 * N) return std::nullopt;
  const auto bytes = support::encoding::hex_decode(text);
  if (!bytes) return std::nullopt;
  std::array<std::uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

std::string signed_message(const Uuid& computer_id, const Uuid& registration_epoch,
                           const Uuid& grant_id, const Uuid& route_id, std::int64_t expires_at_ms) {
  std::string message(kMessageHeader);
  // The order of the IDs is part of what is signed; changing it would invalidate signatures made
  // over the present layout.
  for (const Uuid* id : {&computer_id, &registration_epoch, &grant_id, &route_id}) {
    message += '\n';
    message += id->to_string();
  }
  message += '\n';
  message += std::to_string(expires_at_ms);
  return message;
}

std::optional<Proof> Proof::parse(std::string_view text) {
  // The length bound comes first so that an oversized text costs nothing to refuse.
  if (text.size() < kPrefix.size() || text.size() > kMaxProofLength) return std::nullopt;
  if (text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const auto pieces = split_at_dots(text.substr(kPrefix.size()));
  if (pieces.size() != 5) return std::nullopt;

  const auto grant_id = Uuid::parse(pieces[0]);
  const auto route_id = Uuid::parse(pieces[1]);
  const auto expiry = parse_expiry(pieces[2]);
  const auto public_key = parse_hex<32>(pieces[3]);
  const auto signature = parse_hex<64>(pieces[4]);
  if (!grant_id || !route_id || !expiry || !public_key || !signature) return std::nullopt;
  // A small-order key still passes here; verify_strict refuses it later.
  if (!ed25519::is_valid_point(*public_key)) return std::nullopt;

  Proof proof;
  proof.grant_id_ = *grant_id;
  proof.route_id_ = *route_id;
  proof.expires_at_ms_ = *expiry;
  proof.public_key_ = *public_key;
  proof.signature_ = *signature;
  return proof;
}

bool Proof::verify(const Uuid& computer_id, const Uuid& registration_epoch,
                   std::string_view commitment, std::int64_t now_ms) const {
  // No tolerance for clock differences: the binding's expiry is the proof's expiry.
  if (now_ms >= expires_at_ms_) return false;
  // The public key travels inside the proof, so a good signature alone shows only possession of
  // that key. The commitment ties the key to the grant.
  const std::string own = commitment_of(public_key_);
  // The sizes must match first, because CRYPTO_memcmp reads own.size() bytes from both sides.
  if (commitment.size() != own.size() ||
      CRYPTO_memcmp(commitment.data(), own.data(), own.size()) != 0) {
    return false;
  }
  // A proof signed for another computer or epoch yields a different message here, and its
  // signature then fails.
  const std::string message =
      signed_message(computer_id, registration_epoch, grant_id_, route_id_, expires_at_ms_);
  return ed25519::verify_strict(public_key_, signature_,
                                support::encoding::as_bytes(std::string_view(message)));
}

}  // namespace orbivel_relay_grants
