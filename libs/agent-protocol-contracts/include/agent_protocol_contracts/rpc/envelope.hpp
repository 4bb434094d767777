// The one message of a frame: protocol version and one body.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "agent_protocol_contracts/rpc/connection.hpp"
#include "agent_protocol_contracts/rpc/requests.hpp"
#include "agent_protocol_contracts/rpc/session_output.hpp"
#include "agent_protocol_contracts/rpc/subscriptions.hpp"

namespace agent_protocol_contracts::rpc {

// The protocol version every envelope the system builds carries.
inline constexpr std::uint32_t kProtocolMajor = 3;
inline constexpr std::uint32_t kProtocolMinor = 1;

namespace envelope {
// Oneof `body`, in field-number order: 3, 4, 7, 8, 9, 10, 11, 12, 14, 15, 16, 17, 18, 19, 21,
// 22, 23, 24, 25, 26 (5, 6, 13 and 20 are not used).
using Body = std::variant<Hello, Welcome, Event, Command, CommandAck, Query, QueryReply,
                          StreamChunk, Ping, Pong, Subscribe, Subscribed, Unsubscribe, Unsubscribed,
                          SessionSummaryChanged, SessionSummaryRemoved, SessionRoleChanged,
                          AgentCommand, AgentCommandAck, AgentNotification>;
}  // namespace envelope

struct Envelope {
  std::uint32_t protocol_major = 0;
  std::uint32_t protocol_minor = 0;
  std::optional<envelope::Body> body;
  bool operator==(const Envelope&) const = default;
};

}  // namespace agent_protocol_contracts::rpc
