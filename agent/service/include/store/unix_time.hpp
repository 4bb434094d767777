// Wall-clock readings as the store's tables keep them: whole counts since the Unix epoch, 0 for
// a clock that stands before it. The conversions take the time point, so that tests can give
// their own.
#pragma once

#include <chrono>
#include <cstdint>

namespace orbivel_agent::store {

std::int64_t millis_since_epoch(std::chrono::system_clock::time_point time);
std::int64_t seconds_since_epoch(std::chrono::system_clock::time_point time);

namespace harness_sessions {
// Stamps of harness rows, session rows and permission-policy rows, in milliseconds.
inline std::int64_t unix_now_millis() {
  return millis_since_epoch(std::chrono::system_clock::now());
}
}  // namespace harness_sessions

namespace attachments {
// Stamps of attachment rows, in seconds.
inline std::int64_t unix_now_secs() {
  return seconds_since_epoch(std::chrono::system_clock::now());
}
}  // namespace attachments

}  // namespace orbivel_agent::store
