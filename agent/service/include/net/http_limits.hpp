// Every limit of the agent's plain-HTTP readers and writers, in one place so that tests can
// shorten the times.
#pragma once

#include <chrono>
#include <cstddef>

namespace orbivel_agent::net {

struct HttpLimits {
  // The pairing, device-access and owner routes.
  std::size_t pairing_request_line_bytes = 1024;  // line feed included
  std::size_t pairing_head_bytes = 8192;          // request line, headers and the blank line
  std::size_t pairing_body_bytes = 4096;
  std::chrono::steady_clock::duration pairing_head_time = std::chrono::seconds(5);
  std::chrono::steady_clock::duration pairing_write_time = std::chrono::seconds(5);

  // Answers of the attachment routes.
  std::chrono::steady_clock::duration attachment_write_time = std::chrono::seconds(10);
};

}  // namespace orbivel_agent::net
