// The envelopes the coordinator answers with: protocol 3.1, one body.
#pragma once

#include <optional>
#include <string>

#include "agent_protocol_contracts/rpc/envelope.hpp"

namespace orbivel_agent::coordinator {

using agent_protocol_contracts::rpc::Envelope;

// Takes the body by value and moves it into the envelope, so a caller can hand over a large
// payload without a copy.
Envelope envelope_of(agent_protocol_contracts::rpc::envelope::Body body);

// Status and error are not checked against each other: a success passes just a payload, a failure
// an empty payload and its error.
Envelope query_reply(const agent_protocol_contracts::rpc::Query& query,
                     agent_protocol_contracts::rpc::ReplyStatus status, std::string payload = {},
                     std::optional<agent_protocol_contracts::rpc::Error> error = std::nullopt);

}  // namespace orbivel_agent::coordinator
