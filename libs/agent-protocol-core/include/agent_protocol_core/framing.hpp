// The frame: one websocket binary message holding the wire-family byte 1 and one encoded
// Envelope, with no length prefix, trailer or checksum (the websocket message delimits it).
//
// The codec has no state and knows nothing of sessions, authentication or versions: an envelope
// with any version, or without a body, encodes and decodes; receivers decide what it means. It
// never logs and never closes anything; callers decide what a failure means for their connection.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "agent_protocol_contracts/rpc/envelope.hpp"
#include "agent_protocol_core/frame_error.hpp"
#include "support/expected.hpp"

namespace agent_protocol_core::framing {

// The one wire family defined: the rest of the frame is a Protocol Buffers Envelope.
inline constexpr std::uint8_t kProtobufFamily = 1;

// Measures the envelope and allocates the frame once, at its exact size (1 + encoded length).
support::Expected<std::vector<std::uint8_t>, FrameError> encode(
    const agent_protocol_contracts::rpc::Envelope& envelope);

// Decodes one frame into an envelope that owns copies of all its strings and bytes; the input
// is read in place and left untouched. Fails with Empty, UnknownFamily or Decode.
support::Expected<agent_protocol_contracts::rpc::Envelope, FrameError> decode(
    std::span<const std::uint8_t> frame);
support::Expected<agent_protocol_contracts::rpc::Envelope, FrameError> decode(
    std::string_view frame);

}  // namespace agent_protocol_core::framing
