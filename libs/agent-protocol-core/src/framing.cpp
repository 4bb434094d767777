#include "agent_protocol_core/framing.hpp"

#include "agent_protocol_contracts/rpc/message.hpp"

namespace agent_protocol_core::framing {

namespace rpc = agent_protocol_contracts::rpc;
namespace wire = agent_protocol_contracts::wire;

support::Expected<std::vector<std::uint8_t>, FrameError> encode(const rpc::Envelope& envelope) {
  // Measured once and allocated once, at the exact size. A buffer we size ourselves always
  // takes the encoding, so Encode cannot arise here.
  const auto& desc = rpc::descriptor(std::type_identity<rpc::Envelope>{});
  const std::size_t length = rpc::encoded_length(envelope);
  std::vector<std::uint8_t> frame(1 + length);
  frame[0] = kProtobufFamily;
  wire::write(desc, &envelope, frame.data() + 1, length);
  return frame;
}

support::Expected<rpc::Envelope, FrameError> decode(std::span<const std::uint8_t> frame) {
  if (frame.empty()) return support::unexpected(FrameError(frame_error::Empty{}));
  if (frame[0] != kProtobufFamily) {
    return support::unexpected(FrameError(frame_error::UnknownFamily{frame[0]}));
  }
  // Default-initialised and moved out: value-initialising it in place would zero-fill it.
  rpc::Envelope envelope;
  if (auto merged = rpc::merge(envelope, frame.subspan(1)); !merged) {
    return support::unexpected(FrameError(frame_error::Decode{std::move(merged).error()}));
  }
  return envelope;
}

support::Expected<rpc::Envelope, FrameError> decode(std::string_view frame) {
  return decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(frame.data()),
                                              frame.size()));
}

}  // namespace agent_protocol_core::framing
