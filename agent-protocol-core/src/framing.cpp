/*
 * Turns an envelope into a frame and back: one family byte, then the envelope's protobuf encoding.
 * Decoding checks the family byte before it parses the rest.
 */
#include "agent_protocol_core/framing.hpp"

#include "agent_protocol_contracts/rpc/message.hpp"

namespace agent_protocol_core::framing {

namespace rpc = agent_protocol_contracts::rpc;

support::Expected<std::vector<std::uint8_t>, FrameError> encode(const rpc::Envelope& envelope) {
  // A buffer we allocate ourselves always takes the encoding, so Encode cannot arise here.
  std::vector<std::uint8_t> frame;
  // Reserves the family byte and the encoding together, so appending needs no second allocation.
  frame.reserve(1 + rpc::encoded_length(envelope));
  frame.push_back(kProtobufFamily);
  rpc::encode(envelope, frame);
  return frame;
}

support::Expected<rpc::Envelope, FrameError> decode(std::span<const std::uint8_t> frame) {
  // Must come first, because the next check reads frame[0].
  if (frame.empty()) return support::unexpected(FrameError(frame_error::Empty{}));
  if (frame[0] != kProtobufFamily) {
    return support::unexpected(FrameError(frame_error::UnknownFamily{frame[0]}));
  }
  rpc::Envelope envelope;
  // Merging into a fresh envelope amounts to decoding; on failure the partly filled envelope is
  // discarded.
  if (auto merged = rpc::merge(envelope, frame.subspan(1)); !merged) {
    return support::unexpected(FrameError(frame_error::Decode{std::move(merged).error()}));
  }
  return envelope;
}

// Views the same bytes without copying them.
support::Expected<rpc::Envelope, FrameError> decode(std::string_view frame) {
  return decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(frame.data()),
                                              frame.size()));
}

}  // namespace agent_protocol_core::framing
