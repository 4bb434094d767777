// Diagnostics times: UTC texts of the form YYYY-MM-DDTHH:MM:SS.mmmZ.
#pragma once

#include <cstdint>
#include <string>

namespace diagnostics {

// The wall clock now; a clock that reads before 1970 gives 1970-01-01T00:00:00.000Z.
std::string utc_timestamp_now();

// The text for a reading of seconds and nanoseconds since 1970-01-01T00:00:00Z (proleptic
// Gregorian calendar; the year has at least 4 digits).
std::string format_utc_timestamp(std::uint64_t seconds, std::uint32_t nanoseconds);

}  // namespace diagnostics
