// The Protocol Buffers operations of every message of the package: encoded length, encode into
// a growable buffer, and merge from bytes with a nesting budget. They are the table-driven
// codec (wire/codec.hpp) applied to each message's description table; only the frame codec and
// tests call them directly, since nothing is framed but an Envelope.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "agent_protocol_contracts/rpc/envelope.hpp"
#include "agent_protocol_contracts/wire/codec.hpp"

namespace agent_protocol_contracts::rpc {

// The description table of each message type (defined with the tables themselves).
const wire::MessageDesc& descriptor(std::type_identity<Error>);
const wire::MessageDesc& descriptor(std::type_identity<Capability>);
const wire::MessageDesc& descriptor(std::type_identity<Hello>);
const wire::MessageDesc& descriptor(std::type_identity<Welcome>);
const wire::MessageDesc& descriptor(std::type_identity<Ping>);
const wire::MessageDesc& descriptor(std::type_identity<Pong>);
const wire::MessageDesc& descriptor(std::type_identity<Event>);
const wire::MessageDesc& descriptor(std::type_identity<StreamChunk>);
const wire::MessageDesc& descriptor(std::type_identity<AgentNotification>);
const wire::MessageDesc& descriptor(std::type_identity<Command>);
const wire::MessageDesc& descriptor(std::type_identity<CommandAck>);
const wire::MessageDesc& descriptor(std::type_identity<Query>);
const wire::MessageDesc& descriptor(std::type_identity<QueryReply>);
const wire::MessageDesc& descriptor(std::type_identity<AgentCommand>);
const wire::MessageDesc& descriptor(std::type_identity<AgentCommandAck>);
const wire::MessageDesc& descriptor(std::type_identity<Subscribe>);
const wire::MessageDesc& descriptor(std::type_identity<SessionsListSubscription>);
const wire::MessageDesc& descriptor(std::type_identity<SessionSubscription>);
const wire::MessageDesc& descriptor(std::type_identity<Subscribed>);
const wire::MessageDesc& descriptor(std::type_identity<Unsubscribe>);
const wire::MessageDesc& descriptor(std::type_identity<Unsubscribed>);
const wire::MessageDesc& descriptor(std::type_identity<SessionSummary>);
const wire::MessageDesc& descriptor(std::type_identity<PendingInteraction>);
const wire::MessageDesc& descriptor(std::type_identity<SessionList>);
const wire::MessageDesc& descriptor(std::type_identity<SessionSummaryChanged>);
const wire::MessageDesc& descriptor(std::type_identity<SessionSummaryRemoved>);
const wire::MessageDesc& descriptor(std::type_identity<SessionRoleChanged>);
const wire::MessageDesc& descriptor(std::type_identity<SessionResume>);
const wire::MessageDesc& descriptor(std::type_identity<Snapshot>);
const wire::MessageDesc& descriptor(std::type_identity<Delta>);
const wire::MessageDesc& descriptor(std::type_identity<HistorySnapshot>);
const wire::MessageDesc& descriptor(std::type_identity<Envelope>);

template <typename M>
concept Message = requires {
  { descriptor(std::type_identity<M>{}) } -> std::same_as<const wire::MessageDesc&>;
};

template <Message M>
std::size_t encoded_length(const M& message) {
  return wire::encoded_length(descriptor(std::type_identity<M>{}), &message);
}

// The same count for the envelope, made for its table at compile time: every envelope sent is
// measured when queued and again when framed.
std::size_t encoded_length(const Envelope& envelope);

template <Message M>
void encode(const M& message, std::vector<std::uint8_t>& out) {
  wire::encode(descriptor(std::type_identity<M>{}), &message, out);
}

template <Message M>
support::Expected<void, wire::DecodeError> merge(M& message, std::span<const std::uint8_t> input,
                                                 int depth_budget = wire::kDefaultDepthBudget) {
  return wire::merge(descriptor(std::type_identity<M>{}), &message, input, depth_budget);
}

}  // namespace agent_protocol_contracts::rpc
