/*
 * Gives a device an access grant through a short-lived invitation kept in memory. The owner
 * creates one and receives its secret, a device claims it with that secret, the owner decides on
 * the claim, and the device polls until the grant id appears. handle_peer reads a request and runs
 * route_peer on the blocking executor; route_peer checks owner rights and input shape, then
 * reaches the invitation table through locked, which holds the mutex, drops expired entries and
 * turns an exception into a lasting 503. Listing and revoking devices go straight to the access
 * object, without that lock.
 */
#include "lan/pairing.hpp"

#include <fmt/format.h>

#include <chrono>
#include <initializer_list>
#include <utility>

#include "access/forms.hpp"
#include "lan/head_text.hpp"
#include "lan/server/request_within.hpp"
#include "support/async/offload.hpp"
#include "support/crypto/random.hpp"
#include "support/crypto/sha256.hpp"
#include "support/encoding/hex.hpp"
#include "support/json/parse.hpp"

namespace orbivel_agent::lan::pairing {
namespace {

namespace json = support::json;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kInvitations = "/v2/pairing/invitations";
constexpr std::string_view kInvitationPrefix = "/v2/pairing/invitations/";
constexpr std::string_view kAccessPrefix = "/v1/access/";
constexpr std::string_view kRevokePrefix = "/v1/access/devices/";
constexpr std::string_view kRevokeSuffix = "/revoke";

support::Unexpected<int> refuse(int status) {
  return support::unexpected(status);
}

// Cryptographically secure bytes as lowercase hexadecimal text; throws when the generator
// fails, which leaves the invitation table untrusted.
std::string random_hex(std::size_t bytes) {
  auto drawn = support::crypto::random_bytes(bytes);
  if (!drawn) throw std::runtime_error("random generator failed");
  return support::encoding::hex_encode(support::encoding::ByteView(drawn->data(), drawn->size()));
}

// Uniform in 0..999999 by rejection sampling over 32-bit draws.
std::string confirmation_code() {
  for (;;) {
    std::array<std::uint8_t, 4> bytes{};
    if (!support::crypto::fill_random(bytes)) throw std::runtime_error("random generator failed");
    const std::uint32_t v = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                            (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    // The high 32 bits of the product are the code, the low 32 bits decide rejection. Products lie
    // 1,000,000 apart, so keeping low parts below 4,096,000,000 leaves exactly 4096 draws for each
    // code. Draws 0 to 4095 give 000000, 4096 to 4294 are drawn again, and 4295 (product
    // 4,295,000,000, low part 32,704) gives 000001.
    const std::uint64_t product = std::uint64_t{v} * 1'000'000;
    if ((product & 0xffff'ffffu) > 4'095'999'999u) continue;
    return fmt::format("{:06}", product >> 32);
  }
}

// Hashes the characters as given: a hex secret is hashed as text, not as the bytes it encodes.
// create, claim and poll depend on doing this alike.
Digest digest(std::string_view text) {
  auto hashed = support::crypto::sha256(text);
  if (!hashed) throw std::runtime_error("sha256 failed");
  return *hashed;
}

// Every byte is looked at, whatever the first difference.
bool equal(const Digest& a, const Digest& b) {
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= a[i] ^ b[i];
  return difference == 0;
}

// The length counts characters, two per byte: 32 fits an id from random_hex(16), 64 a secret from
// random_hex(32). Uppercase digits are refused.
bool is_hex_of(std::string_view text, std::size_t length) {
  return text.size() == length && support::encoding::is_lower_hex(text);
}

std::uint64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would otherwise wrap to a huge unsigned value.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

enum class Type { string, boolean };

// A JSON object with exactly these members, each of its type: no other, none missing.
std::optional<json::Object> strict_object(
    std::string_view body, std::initializer_list<std::pair<std::string_view, Type>> members) {
  auto value = json::parse(body);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Object& object = *value->if_object();
  // Equal sizes plus every expected name found below means no extra member can be present,
  // provided the expected names are distinct.
  if (object.size() != members.size()) return std::nullopt;
  for (const auto& [name, type] : members) {
    const auto found = object.find(name);
    if (found == object.end()) return std::nullopt;
    const bool typed = type == Type::string ? found->second.is_string() : found->second.is_bool();
    if (!typed) return std::nullopt;
  }
  return *value->if_object();
}

// Call only after strict_object has accepted this name as a string; neither the lookup nor the
// type is checked again.
std::string string_member(const json::Object& object, std::string_view name) {
  return *object.find(name)->second.if_string();
}

// An empty body, or one JSON object without members.
bool empty_or_empty_object(std::string_view body) {
  return body.empty() || strict_object(body, {}).has_value();
}

}  // namespace

std::shared_ptr<Pairing> Pairing::with_access(std::shared_ptr<access::Access> access,
                                              PairingSettings settings) {
  return std::make_shared<Pairing>(std::move(access), std::move(settings));
}

Pairing::Pairing(std::shared_ptr<access::Access> access, PairingSettings settings)
    : access_(std::move(access)), settings_(std::move(settings)) {}

// The single way into the invitation table: the operations passed here assume the mutex is held
// and expired entries are gone. An exception may have left a change half done, so it marks the
// table untrusted, and from then on each call gets 503, as no method here clears the mark.
template <typename... Parameters, typename... Arguments>
Outcome Pairing::locked(Outcome (Pairing::*operation)(Parameters...), Arguments&&... arguments) {
  support::MutexLock lock(mutex_);
  if (untrusted_) return refuse(503);
  try {
    purge();
    return (this->*operation)(std::forward<Arguments>(arguments)...);
  } catch (...) {
    untrusted_ = true;
    return refuse(503);
  }
}

void Pairing::purge() {
  const auto now = settings_.steady_now ? settings_.steady_now() : SteadyClock::now();
  // An invitation is already expired at the exact instant of its deadline.
  std::erase_if(invitations_, [now](const auto& entry) { return entry.second.deadline <= now; });
}

// Owner and device get the same description, so it must not carry the secret, the claim token or
// their digests. An unclaimed invitation shows only its expiry and "waiting".
json::Value Pairing::status(const Invitation& invitation) {
  json::Object object;
  object.insert_or_assign("expires_at", invitation.expires_at);
  if (!invitation.claim) {
    object.insert_or_assign("status", std::string("waiting"));
    return object;
  }
  const Claim& claim = *invitation.claim;
  object.insert_or_assign("code", claim.code);
  object.insert_or_assign("device_name", claim.grant.name);
  object.insert_or_assign("request_id", claim.request_id);
  const char* state = claim.state == State::pending    ? "pending"
                      : claim.state == State::approved ? "approved"
                                                       : "rejected";
  object.insert_or_assign("status", std::string(state));
  return object;
}

// The bearer token changes meaning by route: the owner's credential for invitations and access,
// the invitation secret for a claim, the claim token for a status poll. Owner rights are checked
// before method and body, so a stranger gets 401 there even for a malformed request.
Outcome Pairing::route_peer(std::string_view method, std::string_view path, std::string_view token,
                            std::string_view body, bool loopback) {
  const bool under_pairing = path.starts_with("/v2/pairing/");
  const bool under_access = path.starts_with(kAccessPrefix);
  if (!under_pairing && !under_access) return refuse(404);
  if ((path.starts_with(kInvitations) || under_access) && !access_->owner(token, loopback)) {
    return refuse(401);
  }
  if (under_access) return access_route(method, path, body);

  if (method == "POST" && path == "/v2/pairing/claim") {
    auto object = strict_object(body, {{"invitation_id", Type::string},
                                       {"claim_token", Type::string},
                                       {"device_name", Type::string},
                                       {"grant_id", Type::string},
                                       {"credential_hash", Type::string}});
    if (!object) return refuse(400);
    ClaimRequest request{string_member(*object, "invitation_id"),
                         string_member(*object, "claim_token"),
                         string_member(*object, "device_name"), string_member(*object, "grant_id"),
                         string_member(*object, "credential_hash")};
    // Shape errors end here with 400, before the lock is taken or anything is hashed.
    if (!access::valid_id(request.grant_id) || !is_hex_of(request.credential_hash, 64) ||
        !is_hex_of(request.invitation_id, 32) || !is_hex_of(token, 64) ||
        !is_hex_of(request.claim_token, 64) || !access::valid_name(request.device_name)) {
      return refuse(400);
    }
    return locked(&Pairing::claim, token, request);
  }
  if (method == "POST" && path == "/v2/pairing/status") {
    auto object = strict_object(body, {{"invitation_id", Type::string}});
    if (!object) return refuse(400);
    const std::string id = string_member(*object, "invitation_id");
    if (!is_hex_of(id, 32) || !is_hex_of(token, 64)) return refuse(400);
    return locked(&Pairing::poll, token, id);
  }
  if (method == "POST" && path == kInvitations) {
    if (!strict_object(body, {})) return refuse(400);
    return locked(&Pairing::create);
  }
  if (path.starts_with(kInvitationPrefix)) {
    return invitation_route(method, path.substr(kInvitationPrefix.size()), body);
  }
  return refuse(404);
}

Outcome Pairing::access_route(std::string_view method, std::string_view path,
                              std::string_view body) {
  if (!empty_or_empty_object(body)) return refuse(400);
  if (method == "GET" && path == "/v1/access/devices") return access_->summary();
  // Prefix (19 characters) and suffix (7) share a slash in /v1/access/devices/revoke, which is 25
  // long and would pass both tests; the subtraction below would then wrap around. From 26 on they
  // no longer overlap: /v1/access/devices/abc/revoke has 29, leaving 3 for the id.
  if (method == "POST" && path.starts_with(kRevokePrefix) && path.size() >= 26 &&
      path.ends_with(kRevokeSuffix)) {
    const std::string_view grant_id = path.substr(
        kRevokePrefix.size(), path.size() - kRevokePrefix.size() - kRevokeSuffix.size());
    if (!access_->revoke(grant_id)) return refuse(409);
    return access_->summary();
  }
  return refuse(404);
}

Outcome Pairing::invitation_route(std::string_view method, std::string_view rest,
                                  std::string_view body) {
  // Without a slash the whole rest is the id and the tail is empty; "<id>/" ends up the same way.
  // "<id>/decision" splits into the id and "decision".
  const std::size_t slash = rest.find('/');
  const std::string id(rest.substr(0, slash));
  const std::string_view tail = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  if (!is_hex_of(id, 32)) return refuse(404);
  if (method == "DELETE" && tail.empty()) return locked(&Pairing::cancel, id);
  if (method == "GET" && tail.empty()) return locked(&Pairing::owner_status, id);
  if (method == "POST" && tail == "decision") {
    auto object = strict_object(body, {{"request_id", Type::string}, {"approve", Type::boolean}});
    if (!object) return refuse(400);
    const std::string request_id = string_member(*object, "request_id");
    const bool approve = *object->find("approve")->second.if_bool();
    return locked(&Pairing::decision, id, std::string_view(request_id), approve);
  }
  return refuse(404);
}

Outcome Pairing::create() {
  // locked has just purged, so expired invitations do not count towards the maximum.
  if (invitations_.size() >= settings_.max_invitations) return refuse(429);
  std::string id = random_hex(16);
  const std::string secret = random_hex(32);
  Invitation invitation;
  // The steady deadline is what ends the invitation; expires_at is wall-clock time for display, so
  // setting the system clock does not change the lifetime.
  invitation.deadline =
      (settings_.steady_now ? settings_.steady_now() : SteadyClock::now()) + settings_.lifetime;
  invitation.secret_digest = digest(secret);
  invitation.expires_at =
      unix_seconds() +
      static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(settings_.lifetime).count());
  json::Object answer;
  // The only time the secret leaves in plain form: the table keeps just its digest, so a lost
  // answer means creating a new invitation.
  answer.insert_or_assign("expires_at", invitation.expires_at);
  answer.insert_or_assign("id", id);
  answer.insert_or_assign("secret", secret);
  // Stored last, once nothing else can throw, and after the answer has copied the id that is moved
  // from here.
  invitations_.emplace(std::move(id), invitation);
  return json::Value(std::move(answer));
}

Outcome Pairing::owner_status(const std::string& id) {
  const auto found = invitations_.find(id);
  if (found == invitations_.end()) return refuse(410);
  return status(found->second);
}

// Repeatable: an unknown or expired id also answers "cancelled". An approved claim is refused,
// because its grant has already been handed to the access object and dropping the invitation would
// not take it back.
Outcome Pairing::cancel(const std::string& id) {
  const auto found = invitations_.find(id);
  if (found != invitations_.end()) {
    if (found->second.claim && found->second.claim->state == State::approved) return refuse(409);
    invitations_.erase(found);
  }
  return json::Value(json::Object{{"status", std::string("cancelled")}});
}

Outcome Pairing::decision(const std::string& id, std::string_view request_id, bool approve) {
  const auto found = invitations_.find(id);
  if (found == invitations_.end()) return refuse(410);
  Invitation& invitation = found->second;
  // The request id ties the decision to the claim the owner was shown.
  if (!invitation.claim || invitation.claim->request_id != request_id) return refuse(409);
  Claim& claim = *invitation.claim;
  if (claim.state == State::pending) {
    if (approve) {
      // The grant is recorded before the state changes: if that fails, the claim stays pending and
      // the owner can decide again.
      if (!access_->approve(claim.grant)) return refuse(409);
      claim.state = State::approved;
    } else {
      claim.state = State::rejected;
    }
  } else if ((claim.state == State::approved) != approve) {
    // Repeating the same decision returns the current status; reversing it is a conflict. After an
    // approval, approve=true succeeds again and approve=false gets 409.
    return refuse(409);
  }
  return status(invitation);
}

// The first valid claim takes the invitation for good. Even after a rejection another device gets
// 409, until the invitation expires or is cancelled.
Outcome Pairing::claim(std::string_view secret, const ClaimRequest& request) {
  const auto found = invitations_.find(request.invitation_id);
  if (found == invitations_.end()) return refuse(410);
  Invitation& invitation = found->second;
  if (!equal(digest(secret), invitation.secret_digest)) return refuse(401);
  const std::string name(trim_whitespace(request.device_name));
  const Digest token_digest = digest(request.claim_token);
  if (!invitation.claim) {
    // Built aside and moved in whole, so a failing random generator leaves no partly filled claim
    // behind.
    Claim made;
    made.grant = access::Grant{request.grant_id, name, request.credential_hash, false};
    made.request_id = random_hex(16);
    made.code = confirmation_code();
    made.claim_token_digest = token_digest;
    invitation.claim = std::move(made);
    return status(invitation);
  }
  const Claim& existing = *invitation.claim;
  // A device that lost the answer may send the same claim again and gets the same code and request
  // id. Names are compared after trimming, so "Phone" and " Phone " are equal; any other
  // difference is a conflict.
  if (equal(token_digest, existing.claim_token_digest) && existing.grant.name == name &&
      existing.grant.id == request.grant_id &&
      existing.grant.credential_hash == request.credential_hash) {
    return status(invitation);
  }
  return refuse(409);
}

Outcome Pairing::poll(std::string_view claim_token, const std::string& id) {
  const auto found = invitations_.find(id);
  if (found == invitations_.end()) return refuse(410);
  const Invitation& invitation = found->second;
  // An unclaimed invitation and a wrong claim token give the same 401, so the caller cannot tell
  // them apart.
  if (!invitation.claim || !equal(digest(claim_token), invitation.claim->claim_token_digest)) {
    return refuse(401);
  }
  json::Value answer = status(invitation);
  if (invitation.claim->state == State::approved) {
    // The grant may have been revoked since its approval, which this table does not record; the
    // device then gets 410 instead of an id that no longer works.
    if (!access_->is_current(invitation.claim->grant.id)) return refuse(410);
    answer.if_object()->insert_or_assign("grant_id", invitation.claim->grant.id);
  }
  return answer;
}

namespace {

// Owns the pairing object and the request for the whole offloaded run, since route_peer only
// receives views into the request's strings.
struct RouteCall {
  std::shared_ptr<Pairing> pairing;
  Request request;
  bool loopback = false;

  Outcome operator()() const {
    return pairing->route_peer(request.method, request.target, request.token, request.body,
                               loopback);
  }
};

}  // namespace

boost::asio::awaitable<support::Expected<void, Error>> handle_peer(
    net::HttpStream& stream, std::shared_ptr<Pairing> pairing, bool loopback,
    boost::asio::any_io_executor blocking, net::HttpLimits limits) {
  auto request = co_await read_request_within(stream, limits);
  if (!request) co_return co_await write_response(stream, support::unexpected(400), limits);
  // A named function object: g++ 12 destroys a closure with owning captures twice when it is
  // made inside a co_await expression.
  RouteCall call{std::move(pairing), std::move(*request), loopback};
  // Filled inside the try but written after it, so the catch covers only the worker and not a
  // failure while sending the answer.
  std::optional<Outcome> outcome;
  try {
    outcome = co_await support::async::offload(blocking, std::move(call));
  } catch (...) {
    co_return support::Expected<void, Error>();  // the worker failed: no answer
  }
  co_return co_await write_response(stream, std::move(*outcome), limits);
}

}  // namespace orbivel_agent::lan::pairing
