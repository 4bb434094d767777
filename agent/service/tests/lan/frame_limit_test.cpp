#include "lan/frame_limit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace orbivel_agent::lan {
namespace {

constexpr std::uint64_t kLimit = 65536;

std::string head(std::uint8_t first, std::uint64_t length, bool masked) {
  std::string out(1, static_cast<char>(first));
  const char mask = masked ? '\x80' : '\0';
  if (length < 126) {
    out += static_cast<char>(mask | static_cast<char>(length));
  } else if (length < 65536) {
    out += static_cast<char>(mask | 126);
    for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift);
  } else {
    out += static_cast<char>(mask | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift);
  }
  if (masked) out += "\x11\x22\x33\x44";
  return out;
}

std::string frame(std::uint8_t first, std::uint64_t length, bool masked = true) {
  return head(first, length, masked) + std::string(length, 'p');
}

// Passes `in` through the limit as the stream does, in reads of at most `chunk` bytes.
std::string pass(const std::string& in, std::size_t chunk) {
  InboundFrameLimit limit(kLimit);
  std::string out;
  std::size_t at = 0;
  while (at < in.size()) {
    if (auto ready = limit.ready(); !ready.empty()) {
      const std::size_t n = std::min(chunk, ready.size());
      out.append(reinterpret_cast<const char*>(ready.data()), n);
      limit.ready_taken(n);
    } else if (limit.in_head()) {
      auto space = limit.head_space();
      const std::size_t n = std::min({chunk, space.size(), in.size() - at});
      std::copy_n(in.data() + at, n, space.data());
      limit.head_added(n);
      at += n;
    } else {
      const std::size_t n = std::min<std::uint64_t>({chunk, limit.payload_left(), in.size() - at});
      out.append(in, at, n);
      limit.payload_passed(n);
      at += n;
    }
  }
  if (auto ready = limit.ready(); !ready.empty()) {
    out.append(reinterpret_cast<const char*>(ready.data()), ready.size());
  }
  return out;
}

// Frames of each length form, masked or not, empty and control frames, and one of exactly the
// limit pass unchanged however the reads cut them; the head of a frame one byte longer is
// handed on with the refused length, and the frames after it stay in step.
TEST(InboundFrameLimit, OnlyTheHeadOfAFrameOverTheLimitChanges) {
  const std::string before = frame(0x02, 5) + frame(0x82, 0) + frame(0x89, 4, false) +
                             frame(0x00, 300) + frame(0x81, kLimit) + frame(0x82, 126, false);
  const std::string over = frame(0x82, kLimit + 1);
  const std::string after = frame(0x88, 2);
  std::string refused = over;
  for (std::size_t k = 2; k < 10; ++k) refused[k] = k == 2 ? '\x7F' : '\xFF';

  for (std::size_t chunk :
       {std::size_t{1}, std::size_t{3}, std::size_t{13}, std::size_t{1} << 20}) {
    EXPECT_EQ(pass(before, chunk), before) << chunk;
    EXPECT_EQ(pass(before + over + after, chunk), before + refused + after) << chunk;
  }
  // A head cut short is held back whole.
  EXPECT_EQ(pass(before + over.substr(0, 9), 1), before);
}

}  // namespace
}  // namespace orbivel_agent::lan
