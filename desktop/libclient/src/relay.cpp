/*
 * Turns a grant credential and a relay's ticket reply into a signed proof, and puts that proof
 * into the hello frame in place of the credential. relay_candidate first fixes the identifiers
 * expected for a connection. accept_relay then checks the reply against them and has sign() build
 * the proof with the credential's Ed25519 seed. relay_hello_frame takes the resulting
 * authorization and rewrites the frame. Failures along the way yield an empty optional with no
 * reason given.
 */
#include "libclient/relay.hpp"

#include <charconv>
#include <limits>

#include "agent_protocol_core/framing.hpp"
#include "ed25519_sign.hpp"
#include "support/encoding/hex.hpp"
#include "support/json/parse.hpp"

namespace libclient::relay {
namespace {

namespace json = support::json;
using support::encoding::Uuid;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

// 8-4-4-4-12 lowercase hexadecimal digits: the only form a candidate carries.
bool is_canonical_uuid(std::string_view text) {
  // accept_relay compares candidate ids as text with Uuid::to_string(), so another spelling of the
  // same UUID must not get into a candidate.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The grant part of a "qzg2." credential: up to the first "." after the prefix.
struct GrantKeyParts {
  // Both parts are views into the credential and must not outlive it. The seed is everything after
  // the first dot, further dots included, and is left unchecked until sign().
  std::string_view grant;
  std::string_view seed;
};

std::optional<GrantKeyParts> split_grant_key(std::string_view credential) {
  if (credential.size() < kGrantKeyPrefix.size() || !credential.starts_with(kGrantKeyPrefix)) {
    return std::nullopt;
  }
  const std::string_view rest = credential.substr(kGrantKeyPrefix.size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return GrantKeyParts{rest.substr(0, dot), rest.substr(dot + 1)};
}

std::optional<std::int64_t> integer(const json::Value& v) {
  if (const std::int64_t* n = v.if_i64()) return *n;
  // An unsigned value above the int64 maximum is refused rather than wrapped to a negative number.
  if (const std::uint64_t* n = v.if_u64();
      n && *n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(*n);
  }
  return std::nullopt;
}

std::optional<Uuid> uuid_member(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  const std::string* text = member ? member->if_string() : nullptr;
  if (!text) return std::nullopt;
  return Uuid::parse(*text);
}

std::optional<Binding> read_binding(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  Binding b;
  auto route = uuid_member(v, "route_id");
  auto computer = uuid_member(v, "computer_id");
  auto epoch = uuid_member(v, "registration_epoch");
  const json::Value* fingerprint = v.find("fingerprint");
  const json::Value* expires = v.find("expires_at");
  if (!route || !computer || !epoch || !fingerprint || !fingerprint->is_string() || !expires) {
    return std::nullopt;
  }
  auto expires_at = integer(*expires);
  if (!expires_at) return std::nullopt;
  // A missing or null grant_id still gives a valid binding with no grant, while a malformed one
  // rejects the whole binding. sign() and accept_relay later refuse a binding without a grant.
  if (const json::Value* grant = v.find("grant_id"); grant && !grant->is_null()) {
    b.grant_id = uuid_member(v, "grant_id");
    if (!b.grant_id) return std::nullopt;
  }
  b.route_id = *route;
  b.computer_id = *computer;
  b.registration_epoch = *epoch;
  b.fingerprint = *fingerprint->if_string();
  b.expires_at = *expires_at;
  return b;
}

// The format of a proof, as the agent's parser takes it: five parts after the prefix.
std::optional<Uuid> proof_grant(std::string_view proof) {
  if (proof.size() < 5 || proof.size() > 320 || !proof.starts_with(kProofPrefix)) {
    return std::nullopt;
  }
  std::string_view parts[5];
  std::string_view rest = proof.substr(kProofPrefix.size());
  for (int i = 0; i < 5; ++i) {
    const std::size_t dot = rest.find('.');
    // The first four parts must end in a dot and the fifth must not, so exactly four dots pass.
    // With three, the search fails at i = 3; with five, a dot is still found at i = 4.
    if ((dot == std::string_view::npos) != (i == 4)) return std::nullopt;
    parts[i] = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  auto grant = Uuid::parse(parts[0]);
  std::int64_t expiry = 0;
  const auto [end, error] =
      std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), expiry);
  // from_chars stops at the first character that does not fit, so "12x" parses as 12 and is caught
  // by the end comparison; overflow shows up in error. Only the format is checked here, neither
  // the signature nor whether the expiry has passed.
  if (!grant || !Uuid::parse(parts[1]) || parts[2].empty() || error != std::errc() ||
      end != parts[2].data() + parts[2].size() || !is_hex(parts[3], 64) || !is_hex(parts[4], 128)) {
    return std::nullopt;
  }
  return grant;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<Ticket> read_ticket(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* ticket = parsed->find("ticket");
  const json::Value* binding = parsed->find("binding");
  if (!ticket || !ticket->is_string() || !binding) return std::nullopt;
  auto read = read_binding(*binding);
  if (!read) return std::nullopt;
  return Ticket{*ticket->if_string(), std::move(*read)};
}

std::optional<RelayCandidate> relay_candidate(std::string_view computer_id,
                                              std::string_view registration_epoch,
                                              std::string_view fingerprint,
                                              std::string_view credential) {
  auto key = split_grant_key(credential);
  if (!key) return std::nullopt;
  // The seed is not examined, so a credential with a malformed seed still yields a candidate and
  // fails later in sign(). The fingerprint may come in either case and is stored in lowercase.
  if (!is_canonical_uuid(computer_id) || !is_canonical_uuid(registration_epoch) ||
      !is_canonical_uuid(key->grant) || !is_hex(fingerprint, 64)) {
    return std::nullopt;
  }
  return RelayCandidate{std::string(computer_id), std::string(registration_epoch),
                        std::string(key->grant), lower(fingerprint)};
}

std::optional<RelayAuthorization> accept_relay(const RelayCandidate& candidate,
                                               std::string_view credential, std::string_view reply,
                                               std::int64_t now_ms) {
  // The size limit comes before parsing, so an oversized reply is never handed to the JSON parser.
  if (reply.size() > kMaxTicketReply) return std::nullopt;
  auto ticket = read_ticket(reply);
  if (!ticket || !is_hex(ticket->ticket, 64)) return std::nullopt;
  const Binding& b = ticket->binding;
  // Adding the lifetime to a now_ms near the int64 maximum would overflow, which is undefined for
  // signed integers, so the limit stays at the maximum instead.
  const std::int64_t latest =
      now_ms > std::numeric_limits<std::int64_t>::max() - kMaxTicketLifetimeMs
          ? std::numeric_limits<std::int64_t>::max()
          : now_ms + kMaxTicketLifetimeMs;
  // An expiry equal to now_ms already counts as expired, while one equal to latest is still
  // accepted.
  if (!(now_ms < b.expires_at && b.expires_at <= latest)) return std::nullopt;
  // The reply must name the same computer, epoch, fingerprint and grant as the candidate. The
  // fingerprint comparison is case-sensitive, so uppercase digits in the reply do not match.
  // route_id has no counterpart in the candidate and is taken from the reply.
  if (b.computer_id.to_string() != candidate.computer_id ||
      b.registration_epoch.to_string() != candidate.registration_epoch ||
      b.fingerprint != candidate.fingerprint || !b.grant_id ||
      b.grant_id->to_string() != candidate.grant_id) {
    return std::nullopt;
  }
  auto proof = sign(credential, b);
  if (!proof) return std::nullopt;
  return RelayAuthorization{std::move(ticket->ticket), std::move(*proof), candidate.grant_id,
                            b.expires_at};
}

std::optional<std::string> sign(std::string_view credential, const Binding& binding) {
  auto key = split_grant_key(credential);
  if (!key || !is_hex(key->seed, 64)) return std::nullopt;
  auto grant = Uuid::parse(key->grant);
  // The credential signs only for its own grant, whoever the caller is.
  if (!grant || !binding.grant_id || *binding.grant_id != *grant) return std::nullopt;
  auto seed_bytes = support::encoding::hex_decode(key->seed);
  if (!seed_bytes || seed_bytes->size() != 32) return std::nullopt;
  ed25519::Seed seed{};
  std::copy(seed_bytes->begin(), seed_bytes->end(), seed.begin());
  // Overwrites the decoded bytes once seed holds them; seed itself is cleared after its last use
  // below.
  std::fill(seed_bytes->begin(), seed_bytes->end(), 0);

  const std::string grant_text = grant->to_string();
  const std::string route_text = binding.route_id.to_string();
  const std::string expiry = std::to_string(binding.expires_at);
  // The signed message is the label and five values, each on a new line with no trailing newline.
  // The order and separators are part of what is signed, so changing them changes the signature.
  // Computer id and epoch are signed but left out of the proof text, so whoever verifies it must
  // know them already.
  std::string message(kSignedLabel);
  for (const std::string& line :
       {binding.computer_id.to_string(), binding.registration_epoch.to_string(), grant_text,
        route_text, expiry}) {
    message += '\n';
    message += line;
  }
  const auto public_key = ed25519::public_key(seed);
  const auto signature = ed25519::sign(seed, bytes_of(message));
  seed.fill(0);

  std::string proof(kProofPrefix);
  proof += grant_text + "." + route_text + "." + expiry + ".";
  proof += support::encoding::hex_encode(public_key);
  proof += ".";
  proof += support::encoding::hex_encode(signature);
  return proof;
}

std::optional<std::vector<std::uint8_t>> relay_hello_frame(
    std::span<const std::uint8_t> frame, const RelayAuthorization& authorization) {
  namespace rpc = agent_protocol_contracts::rpc;
  if (frame.size() > kMaxHelloFrame) return std::nullopt;
  auto envelope = agent_protocol_core::framing::decode(frame);
  if (!envelope || !envelope->body) return std::nullopt;
  // The pointer refers into the envelope, so setting the token below changes what gets encoded.
  auto* hello = std::get_if<rpc::Hello>(&*envelope->body);
  if (!hello) return std::nullopt;
  const std::string& grant = authorization.grant_id;
  // The separators after the grant force a match on the whole id, not just on the start of a
  // longer one. The token must still be the credential for this grant.
  if (!hello->device_id.starts_with("g/" + grant + "/") ||
      !hello->token.starts_with(std::string(kGrantKeyPrefix) + grant + ".")) {
    return std::nullopt;
  }
  auto proof_grant_id = proof_grant(authorization.proof);
  if (!proof_grant_id || proof_grant_id->to_string() != grant) return std::nullopt;
  // From here the frame carries the proof, and the seed inside the old token does not go out with
  // it. The envelope's other decoded fields are encoded again as they were.
  hello->token = authorization.proof;
  auto encoded = agent_protocol_core::framing::encode(*envelope);
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

}  // namespace libclient::relay
