/*
 * Decides whether a token fits a peer: an unbound peer takes anything without the relay proof
 * prefix, a bound one only a proof matching its grant, route and expiry.
 */
#include "access/peer.hpp"

#include "access/forms.hpp"
#include "relay_grants/proof.hpp"

namespace orbivel_agent::access {

bool Peer::accepts(std::string_view token) const {
  if (!binding_) return !token.starts_with(kRelayProofPrefix);
  const auto proof = orbivel_relay_grants::Proof::parse(token);
  return proof && binding_->grant_id && *binding_->grant_id == proof->grant_id() &&
         binding_->route_id == proof->route_id() && binding_->expires_at == proof->expires_at_ms();
}

}  // namespace orbivel_agent::access
