// What both socket benchmarks share: an agent on loopback that echoes every websocket message,
// the numbered 64 KiB messages they send it, and the process's resident memory.
#pragma once

#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "test_servers.hpp"

namespace orbivel_desktop::transport::bench {

inline constexpr std::size_t kMessage = 64 * 1024;

inline double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

// Message `index` of a socket: its number in the first four bytes, little-endian, so that each
// echo shows its place in the order.
inline std::string message(std::uint32_t index) {
  std::string bytes(kMessage, 'm');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((index >> (8 * i)) & 0xFF);
  return bytes;
}

// The index of a message spelled out as numbers, as a page event carries it: the first four
// numbers from `at` on.
inline std::uint32_t event_index(std::string_view event, std::size_t at) {
  std::uint32_t index = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned byte = 0;
    const auto [end, ec] = std::from_chars(event.data() + at, event.data() + event.size(), byte);
    index |= byte << (8 * i);
    at = static_cast<std::size_t>(end - event.data()) + 1;
  }
  return index;
}

inline void echo(testing::ServerConnection& connection) {
  if (!connection.accept_websocket()) return;
  while (auto m = connection.ws_read()) {
    if (!connection.ws_write(*m)) return;
  }
}

struct EchoAgent {
  testing::Certificate certificate = testing::make_certificate();
  testing::TestServer server{certificate, echo};
};

}  // namespace orbivel_desktop::transport::bench
