// The frame size limit of the websocket's inbound direction. The websocket library bounds whole
// messages but not the frames inside them, so the bytes from the transport pass through this
// scanner on their way to it: each frame head is held back until it is complete, and the head
// of a frame longer than the limit is handed on with its length raised to 2^63 - 1, which the
// library's message limit (always far below that) then refuses with its too-big close (1009),
// before any of the frame's payload is read. Every other byte is handed on unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orbivel_agent::lan {

class InboundFrameLimit {
 public:
  // The length given to a refused frame's head.
  static constexpr std::uint64_t kRefusedLength = 0x7FFF'FFFF'FFFF'FFFF;

  // `max_frame` is at least 65,536 bytes, so a refused frame always has the 64-bit length form.
  explicit InboundFrameLimit(std::uint64_t max_frame);

  // Where the next transport bytes go. While a head is incomplete they go to head_space (a
  // part of the head's buffer, never empty then) and head_added reports them; once it is
  // complete its bytes are handed on from ready() and ready_taken; then up to payload_left()
  // bytes of payload pass straight through and payload_passed reports them.
  bool in_head() const { return !complete_; }
  std::span<std::uint8_t> head_space();
  void head_added(std::size_t n);
  std::span<const std::uint8_t> ready() const;
  void ready_taken(std::size_t n);
  std::uint64_t payload_left() const { return ready_pos_ == have_ ? payload_left_ : 0; }
  void payload_passed(std::size_t n);
  // No part of a frame has been seen since the last whole one.
  bool between_frames() const { return !complete_ && have_ == 0; }

 private:
  void start_head();

  std::uint64_t max_frame_;
  std::array<std::uint8_t, 14> head_{};
  std::size_t have_ = 0;
  std::size_t need_ = 2;
  bool sized_ = false;     // need_ is the whole head's size
  bool complete_ = false;  // the head is whole; its bytes from ready_pos_ on are not handed on
  std::size_t ready_pos_ = 0;
  std::uint64_t payload_left_ = 0;
};

}  // namespace orbivel_agent::lan
