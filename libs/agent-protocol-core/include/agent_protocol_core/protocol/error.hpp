// Builders of the protocol's failure record. Every failure the agent reports carries a dotted
// code, a human message, a class and a retry hint; only internal failures are worth retrying.
// The builders leave `details` empty and cannot fail.
#pragma once

#include <string_view>

#include "agent_protocol_contracts/rpc/errors.hpp"

namespace agent_protocol_core::protocol::error {

using agent_protocol_contracts::rpc::Error;
using agent_protocol_contracts::rpc::ErrorClass;

Error err(ErrorClass error_class, std::string_view code, std::string_view message, bool retryable);

// A malformed request: a required field missing or invalid.
Error protocol(std::string_view code, std::string_view message);

// A well-formed request refused in the agent's present state (unknown or busy session, ...).
Error rejected(std::string_view code, std::string_view message);

// A failure of the agent itself, such as its store; the one retryable class.
Error internal(std::string_view code, std::string_view message);

// "protocol.unsupported_method" with "unsupported method: " and the name exactly as passed.
Error unsupported_method(std::string_view method);

}  // namespace agent_protocol_core::protocol::error
