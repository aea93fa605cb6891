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
// Whole seconds since the epoch: good for any year, unlike the nanosecond clock.
CivilTime to_civil(int64_t unix_seconds, uint32_t micros = 0);

// "2026-12-14T15:09:00.123456Z": the log line's timestamp.
std::string format_rfc3339_micros(SysTime t);
// "2026-12-14T15:09:00Z": whole seconds, the JSON API's form.
std::string format_rfc3339(UtcSeconds t);

}  // namespace quillon
