// The credential checks of every admission path.
#include <chrono>

#include "access/access.hpp"
#include "access/forms.hpp"
#include "relay_grants/grant_key.hpp"
#include "relay_grants/proof.hpp"
#include "support/encoding/constant_time.hpp"
#include "support/encoding/sha256.hpp"
#include "support/encoding/uuid.hpp"

namespace orbivel_agent::access {
namespace {

using orbivel_relay_grants::Proof;
using support::encoding::constant_time_equal;
using support::encoding::Uuid;

// Milliseconds since the Unix epoch; nothing while the clock reads earlier.
std::optional<std::int64_t> now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

// A proof counts only while a hosted account is linked. The computer id, the account's epoch and
// the current time all enter the verification beside the grant's stored hash, so an id that does
// not parse or an unusable clock refuses the proof.
bool proof_verifies(const State& state, const Proof& proof, const Grant& grant) {
  if (!state.hosted || state.hosted->unlinked) return false;
  const auto computer = Uuid::parse(state.computer_id);
  const auto epoch = Uuid::parse(state.hosted->epoch);
  const auto now = now_ms();
  return computer && epoch && now && proof.verify(*computer, *epoch, grant.credential_hash, *now);
}

// The prefix decides how the token is turned into the stored form: a v2 credential through its
// commitment, which can fail, and anything else through SHA-256 of the whole token.
bool credential_matches(std::string_view token, const Grant& grant) {
  std::string expected;
  if (token.starts_with(kCredentialV2Prefix)) {
    auto commitment = orbivel_relay_grants::commitment(token);
    if (!commitment) return false;
    expected = std::move(*commitment);
  } else {
    expected = support::encoding::sha256_hex(token);
  }
  // Compared in constant time, so that the duration does not tell how much of the hash matched.
  return constant_time_equal(expected, grant.credential_hash);
}

}  // namespace

// Answers the credential id behind a token: kOwnerCredential for the local token, otherwise the id
// of its grant. The callers hold state_mutex_ for the whole call, because `found` points into the
// table. Every refusal is the same empty result, without a reason.
std::optional<std::string> Access::validate_with(const State& state, std::string_view device_id,
                                                 std::string_view token, bool allow_local) const {
  if (device_id.empty() || device_id.size() > kMaxDeviceIdBytes) return std::nullopt;
  // The local token is never read as a device credential, whatever else it resembles.
  if (constant_time_equal(token, state.local_token)) {
    // Device ids with the granted prefix belong to grants, so the local token cannot speak under a
    // paired device's id.
    if (!allow_local || device_id.starts_with(kGrantedDevicePrefix)) return std::nullopt;
    return std::string(kOwnerCredential);
  }

  const std::optional<Proof> proof = Proof::parse(token);
  // A proof carries its grant's id; any other token must have the full v1 or v2 credential form
  // for grant_id to find one.
  const std::optional<std::string> id = proof ? proof->grant_id().to_string() : grant_id(token);
  if (!id) return std::nullopt;

  // The device id must be the granted prefix, this grant's id, a slash and a canonical UUID. This
  // binds the credential to its own devices: a token of grant A with a device id under grant B is
  // refused, as is one with nothing after the slash.
  const std::string prefix = std::string(kGrantedDevicePrefix) + *id + "/";
  if (!device_id.starts_with(prefix) || !valid_id(device_id.substr(prefix.size()))) {
    return std::nullopt;
  }
  // Revoked grants stay in the table, so finding the id is not enough.
  const auto found = state.grants.find(*id);
  if (found == state.grants.end() || found->second.revoked) return std::nullopt;

  const bool admitted = proof ? proof_verifies(state, *proof, found->second)
                              : credential_matches(token, found->second);
  if (!admitted) return std::nullopt;
  return *id;
}

std::optional<std::string> Access::authorize(std::string_view device_id, std::string_view token) {
  support::ReaderLock lock(state_mutex_);
  return validate_with(state_, device_id, token, true);
}

// Rechecks an id that authorize gave earlier, without needing the token again. The owner
// credential has no table entry and stays current.
bool Access::is_current(std::string_view credential_id) {
  if (credential_id == kOwnerCredential) return true;
  support::ReaderLock lock(state_mutex_);
  const auto found = state_.grants.find(credential_id);
  return found != state_.grants.end() && !found->second.revoked;
}

// Tests owner_token, which is a different secret from the local_token that validate_with accepts.
bool Access::owner(std::string_view token, bool from_loopback) const {
  if (!from_loopback) return false;
  support::ReaderLock lock(state_mutex_);
  return constant_time_equal(token, state_.owner_token);
}

// The peer judges the token first, before the lock is taken; it also decides whether the local
// token counts, which authorize always allows.
bool Access::admits(std::string_view device_id, std::string_view token, const Peer& peer) const {
  if (!peer.accepts(token)) return false;
  support::ReaderLock lock(state_mutex_);
  return validate_with(state_, device_id, token, peer.allows_local_token()).has_value();
}

}  // namespace orbivel_agent::access
