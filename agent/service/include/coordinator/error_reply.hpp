// The one place an agent error becomes the answer to a device's query or command: the reply
// status its code calls for, and the protocol's failure record carrying the error's own code and
// text. Whoever answers with an Error answers through these, so a code means one status
// everywhere.
#pragma once

#include "agent_protocol_contracts/rpc/errors.hpp"
#include "agent_protocol_contracts/rpc/requests.hpp"
#include "data_directory/error.hpp"

namespace orbivel_agent::coordinator {

// Invalid for a malformed request ("filesystem.invalid"), Rejected for every other code: a
// well-formed request the agent's present state refuses.
agent_protocol_contracts::rpc::ReplyStatus reply_status(const Error& error);

// The failure record of the reply: class rejected, not retryable, with `error`'s code and message
// (its causes stay on this side).
agent_protocol_contracts::rpc::Error reply_error(const Error& error);

}  // namespace orbivel_agent::coordinator
