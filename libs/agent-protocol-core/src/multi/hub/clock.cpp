/*
 * Reads the system clock as whole seconds since the Unix epoch, answering 0 when the clock stands
 * before 1970.
 */
#include "agent_protocol_core/multi/hub/clock.hpp"

#include <chrono>

namespace agent_protocol_core::multi::hub {

std::uint64_t now_unix_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace agent_protocol_core::multi::hub
