// Time texts: the store's "%Y-%m-%d %H:%M:%S" UTC form and RFC 3339 forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillon {

using SysTime = std::chrono::system_clock::time_point;
using UtcSeconds = std::chrono::sys_seconds;

// Civil UTC fields of a time (proleptic Gregorian, any year).
struct CivilTime {
  int64_t year;
  unsigned month, day, hour, minute, second;
  uint32_t micros;
};
CivilTime to_civil(SysTime t);
// Days since 1970-01-01 of a proleptic Gregorian date, for any year.
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Whole seconds since the epoch: good for any year, unlike the nanosecond clock.
CivilTime to_civil(int64_t unix_seconds, uint32_t micros = 0);

// "2026-12-14T15:09:00.123456Z": the log line's timestamp.
std::string format_rfc3339_micros(SysTime t);
// "2026-12-14T15:09:00Z": whole seconds, the JSON API's form.
std::string format_rfc3339(UtcSeconds t);
// "2026-12-14T15:09:00+00:00": the fraction
// appears only when it is not zero, with 3, 6 or 9 digits, the fewest that hold it exactly
// ("….500+00:00"). The time form of the helper replies, the dashboard API and the mail body.
std::string format_rfc3339_offset(SysTime t);
// The same for a stored time (whole seconds, so never a fraction), good for any year: a
// certificate may expire in 9999, past what the nanosecond clock can count.
std::string format_rfc3339_offset(UtcSeconds t);
// The same with "Z" in place of "+00:00" (a probe's `probed_at`).
std::string format_rfc3339_z(SysTime t);

}  // namespace quillon
