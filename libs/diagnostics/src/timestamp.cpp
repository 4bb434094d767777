#include "diagnostics/timestamp.hpp"

#include <chrono>

namespace diagnostics {
namespace {

struct CivilDate {
  std::uint64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a civil date, counting in 400-year eras of 146,097 days that start
// on 0000-03-01, so that the leap day falls at the end of each era year.
CivilDate civil_from_days(std::uint64_t days_since_epoch) {
  const std::uint64_t z = days_since_epoch + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::string format_utc_timestamp(std::uint64_t seconds, std::uint32_t nanoseconds) {
  const CivilDate date = civil_from_days(seconds / 86400);
  const std::uint64_t in_day = seconds % 86400;
  // Written digit by digit into one buffer: every recorded event takes a timestamp under the
  // recorder's lock.
  char text[48];
  char* end = text + sizeof text;
  char* p = end;
  const auto put = [&p](char c) { *--p = c; };
  const auto two = [&put](unsigned value) {
    put(static_cast<char>('0' + value % 10));
    put(static_cast<char>('0' + value / 10));
  };
  const unsigned millis = nanoseconds / 1000000;
  put('Z');
  put(static_cast<char>('0' + millis % 10));
  two(millis / 10);
  put('.');
  two(static_cast<unsigned>(in_day % 60));
  put(':');
  two(static_cast<unsigned>(in_day % 3600 / 60));
  put(':');
  two(static_cast<unsigned>(in_day / 3600));
  put('T');
  two(date.day);
  put('-');
  two(date.month);
  put('-');
  std::uint64_t year = date.year;
  int digits = 0;
  do {
    put(static_cast<char>('0' + year % 10));
    year /= 10;
    ++digits;
  } while (year != 0);
  for (; digits < 4; ++digits) put('0');
  return std::string(p, end);
}

std::string utc_timestamp_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (nanos < 0) return format_utc_timestamp(0, 0);
  const auto total = static_cast<std::uint64_t>(nanos);
  return format_utc_timestamp(total / 1000000000, static_cast<std::uint32_t>(total % 1000000000));
}

}  // namespace diagnostics
