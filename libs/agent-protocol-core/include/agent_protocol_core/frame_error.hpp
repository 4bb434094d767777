// The frame codec's error: a closed set of four alternatives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "agent_protocol_contracts/wire/codec.hpp"

namespace agent_protocol_core::framing {

namespace frame_error {
struct Empty {
  bool operator==(const Empty&) const = default;
};
struct UnknownFamily {
  std::uint8_t family = 0;  // the frame's first byte
  bool operator==(const UnknownFamily&) const = default;
};
struct Decode {
  agent_protocol_contracts::wire::DecodeError failure;
};
struct Encode {
  agent_protocol_contracts::wire::EncodeError failure;
};
}  // namespace frame_error

class FrameError {
 public:
  using Alternative = std::variant<frame_error::Empty, frame_error::UnknownFamily,
                                   frame_error::Decode, frame_error::Encode>;

  FrameError(Alternative alternative) : alternative_(std::move(alternative)) {}

  const Alternative& alternative() const { return alternative_; }
  template <typename A>
  const A* get() const {
    return std::get_if<A>(&alternative_);
  }

  // "empty frame", "unknown wire family 0x02", "protobuf decode failed: <failure>",
  // "protobuf encode failed: <failure>".
  std::string text() const;
  // Names the alternative and its payload, e.g. "UnknownFamily(0x02)".
  std::string debug() const;
  // The inner failure's text for Decode and Encode; none for Empty and UnknownFamily.
  std::optional<std::string> cause() const;

 private:
  Alternative alternative_;
};

}  // namespace agent_protocol_core::framing
