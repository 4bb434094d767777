// The inbound frame limit over any byte stream, read in pieces of any size: what it hands on
// is the stream itself, except that a frame head declaring more than the limit carries the
// refused length instead, and an incomplete last head is held back.
#include <algorithm>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "lan/frame_limit.hpp"

namespace {

constexpr std::uint64_t kLimit = 65536;

// The same stream, walked frame by frame with the heads rewritten as the limit must.
std::string expected_output(std::string in) {
  std::size_t at = 0;
  std::string out;
  while (at + 2 <= in.size()) {
    const auto second = static_cast<std::uint8_t>(in[at + 1]);
    const std::uint8_t length = second & 0x7F;
    const std::size_t head = 2 +
                             (length == 126   ? 2
                              : length == 127 ? 8
                                              : 0) +
                             (second & 0x80 ? 4 : 0);
    if (at + head > in.size()) break;
    std::uint64_t payload = length;
    if (length == 126) {
      payload = (std::uint64_t{static_cast<std::uint8_t>(in[at + 2])} << 8) |
                static_cast<std::uint8_t>(in[at + 3]);
    } else if (length == 127) {
      payload = 0;
      for (std::size_t k = 2; k < 10; ++k)
        payload = (payload << 8) | static_cast<std::uint8_t>(in[at + k]);
      if (payload > kLimit) {
        for (std::size_t k = 2; k < 10; ++k) in[at + k] = k == 2 ? '\x7F' : '\xFF';
      }
    }
    const std::uint64_t rest = in.size() - (at + head);
    const std::size_t step = head + static_cast<std::size_t>(std::min(payload, rest));
    out.append(in, at, step);
    at += step;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 17;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);

  orbivel_agent::lan::InboundFrameLimit limit(kLimit);
  std::string out;
  std::size_t at = 0;
  for (;;) {
    if (auto ready = limit.ready(); !ready.empty()) {
      const std::size_t n = std::min(chunk, ready.size());
      out.append(reinterpret_cast<const char*>(ready.data()), n);
      limit.ready_taken(n);
      continue;
    }
    if (at == in.size()) break;
    if (limit.in_head()) {
      auto space = limit.head_space();
      FUZZ_CHECK(!space.empty());
      const std::size_t n = std::min({chunk, space.size(), in.size() - at});
      std::copy_n(in.data() + at, n, space.data());
      limit.head_added(n);
      at += n;
    } else {
      FUZZ_CHECK(limit.payload_left() > 0);
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>({chunk, limit.payload_left(), in.size() - at}));
      out.append(in, at, n);
      limit.payload_passed(n);
      at += n;
    }
  }
  FUZZ_CHECK(out == expected_output(in));
  return 0;
}
