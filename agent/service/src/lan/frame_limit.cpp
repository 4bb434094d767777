/*
 * Collects each WebSocket frame head and replaces a 64-bit payload length above the limit before
 * passing the head on. The caller fills head_space and reports head_added until the head is
 * complete, drains ready through ready_taken, then reports the body through payload_passed. The
 * next head starts when both are used up.
 */
#include "lan/frame_limit.hpp"

#include <algorithm>
#include <cassert>

namespace orbivel_agent::lan {
namespace {

// The head's size from its first two bytes: 2, plus 2 or 8 bytes of extended length, plus 4
// bytes of mask key.
std::size_t head_size(std::uint8_t second) {
  const std::uint8_t length = second & 0x7F;
  const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
  return 2 + extended + ((second & 0x80) != 0 ? 4 : 0);
}

}  // namespace

InboundFrameLimit::InboundFrameLimit(std::uint64_t max_frame) : max_frame_(max_frame) {
  // Only the 8-byte length form is compared with the limit, so the limit must not be below what
  // the 2-byte form can express, 65535.
  assert(max_frame >= 65536);
}

std::span<std::uint8_t> InboundFrameLimit::head_space() {
  if (complete_) return {};
  return std::span<std::uint8_t>(head_).subspan(have_, need_ - have_);
}

void InboundFrameLimit::head_added(std::size_t n) {
  assert(!complete_ && n <= need_ - have_);
  have_ += n;
  if (!sized_ && have_ >= 2) {
    // A second byte of 0xFE means length code 126 with a mask, so need_ grows from 2 to 2 + 2 + 4
    // = 8.
    need_ = head_size(head_[1]);
    sized_ = true;
  }
  if (!sized_ || have_ < need_) return;

  const std::uint8_t length = head_[1] & 0x7F;
  std::uint64_t payload = length;
  if (length == 126) {
    payload = (std::uint64_t{head_[2]} << 8) | head_[3];
  } else if (length == 127) {
    payload = 0;
    for (std::size_t k = 2; k < 10; ++k) payload = (payload << 8) | head_[k];
    if (payload > max_frame_) {
      for (std::size_t k = 2; k < 10; ++k) {
        // Written most significant byte first, in place, so the head keeps its size.
        head_[k] = static_cast<std::uint8_t>(kRefusedLength >> (8 * (9 - k)));
      }
    }
  }
  complete_ = true;
  ready_pos_ = 0;
  payload_left_ = payload;
}

std::span<const std::uint8_t> InboundFrameLimit::ready() const {
  if (!complete_) return {};
  return std::span<const std::uint8_t>(head_).subspan(ready_pos_, have_ - ready_pos_);
}

void InboundFrameLimit::ready_taken(std::size_t n) {
  assert(complete_ && n <= have_ - ready_pos_);
  ready_pos_ += n;
  // A frame without payload ends with its head.
  if (ready_pos_ == have_ && payload_left_ == 0) start_head();
}

void InboundFrameLimit::payload_passed(std::size_t n) {
  assert(complete_ && ready_pos_ == have_ && n <= payload_left_);
  payload_left_ -= n;
  if (payload_left_ == 0) start_head();
}

void InboundFrameLimit::start_head() {
  have_ = 0;
  need_ = 2;
  sized_ = false;
  complete_ = false;
  ready_pos_ = 0;
  payload_left_ = 0;
}

}  // namespace orbivel_agent::lan
