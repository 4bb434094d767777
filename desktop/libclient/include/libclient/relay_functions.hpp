// The relay functions as the module's boundary offers them (see relay.hpp for what they do).
#pragma once

#include "libclient/boundary.hpp"

namespace libclient {

// {computerId, registrationEpoch, fingerprint, credential} -> candidate or null.
Outcome relay_candidate_function(const Json& arg);
// {candidate, credential, reply, now} -> {expiry, grantId, proof, ticket} or null.
Outcome accept_relay_function(const Json& arg);
// {frame: hex, authorization: {ticket, proof, grantId}} -> hex or null.
Outcome relay_hello_frame_function(const Json& arg);

}  // namespace libclient
