/*
 * Turns a frame error into a readable message, a short debug form and, where another failure lies
 * beneath it, that failure's text. Each method asks for one alternative after another.
 */
#include "agent_protocol_core/frame_error.hpp"

namespace agent_protocol_core::framing {
namespace {

std::string hex_byte(std::uint8_t byte) {
  // The high four bits pick the first digit and the low four the second, so there are always two:
  // 0x1f gives "0x1f" and 7 gives "0x07".
  static constexpr char kDigits[] = "0123456789abcdef";
  return {'0', 'x', kDigits[byte >> 4], kDigits[byte & 15]};
}

}  // namespace

std::string FrameError::text() const {
  if (get<frame_error::Empty>()) return "empty frame";
  if (const auto* unknown = get<frame_error::UnknownFamily>()) {
    return "unknown wire family " + hex_byte(unknown->family);
  }
  if (const auto* decode = get<frame_error::Decode>()) {
    return "protobuf decode failed: " + decode->failure.text();
  }
  // Reached only when the three tests above found nothing; the pointer is not checked, so a new
  // alternative needs its own branch before this line.
  return "protobuf encode failed: " + get<frame_error::Encode>()->failure.text();
}

std::string FrameError::debug() const {
  if (get<frame_error::Empty>()) return "Empty";
  if (const auto* unknown = get<frame_error::UnknownFamily>()) {
    return "UnknownFamily(" + hex_byte(unknown->family) + ")";
  }
  if (const auto* decode = get<frame_error::Decode>()) {
    return "Decode(" + decode->failure.text() + ")";
  }
  return "Encode(" + get<frame_error::Encode>()->failure.text() + ")";
}

std::optional<std::string> FrameError::cause() const {
  if (const auto* decode = get<frame_error::Decode>()) return decode->failure.text();
  if (const auto* encode = get<frame_error::Encode>()) return encode->failure.text();
  return std::nullopt;
}

}  // namespace agent_protocol_core::framing
