// Envelopes a device sends, at the protocol version the agent serves unless asked otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent_protocol_contracts/rpc/envelope.hpp"

namespace device_kit {

using agent_protocol_contracts::rpc::Envelope;

Envelope hello(std::string device_id, std::string token, std::uint32_t major = 3);
Envelope ping(std::uint64_t nonce);
Envelope pong(std::uint64_t nonce);
Envelope query(std::string request_id, std::string method, std::string payload = {});
Envelope agent_command(std::string request_id, std::string method, std::string payload = {});
// A command addressed to one session ("question.answer", "approval.answer", ...).
Envelope command(std::string command_id, std::string session_id, std::string method,
                 std::string payload = {});
// The list of every session (no workspace filter, trash left out).
Envelope subscribe_sessions(std::string subscription_id);
// One session's events after `cursor`; without one (or at 0) the agent answers its newest
// history page.
Envelope subscribe_session(std::string subscription_id, std::string session_id,
                           std::optional<std::uint64_t> cursor = std::nullopt);

}  // namespace device_kit
