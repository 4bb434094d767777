// Envelopes a device sends, at the protocol version the agent serves unless asked otherwise.
#pragma once

#include <cstdint>
#include <string>

#include "agent_protocol_contracts/rpc/envelope.hpp"

namespace device_kit {

using agent_protocol_contracts::rpc::Envelope;

Envelope hello(std::string device_id, std::string token, std::uint32_t major = 3);
Envelope ping(std::uint64_t nonce);
Envelope pong(std::uint64_t nonce);
Envelope query(std::string request_id, std::string method, std::string payload = {});
Envelope agent_command(std::string request_id, std::string method, std::string payload = {});

}  // namespace device_kit
