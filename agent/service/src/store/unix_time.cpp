#include "store/unix_time.hpp"

namespace orbivel_agent::store {

// The system clock counts in signed 64-bit nanoseconds, so any coarser count fits; only a clock
// before the epoch needs a bound.
std::int64_t millis_since_epoch(std::chrono::system_clock::time_point time) {
  const auto count =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return count < 0 ? 0 : static_cast<std::int64_t>(count);
}

std::int64_t seconds_since_epoch(std::chrono::system_clock::time_point time) {
  const auto count =
      std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return count < 0 ? 0 : static_cast<std::int64_t>(count);
}

}  // namespace orbivel_agent::store
