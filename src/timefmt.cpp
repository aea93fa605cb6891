/*
 * Turns times into civil UTC fields and those fields into RFC 3339 texts. Every formatter goes
 * through the seconds form of to_civil, which splits the count into days and seconds of the day.
 * The SysTime formatters first take off the sub-second part, and the "+00:00" and "Z" forms share
 * one helper that picks how many fraction digits to print.
 */
#include "timefmt.hpp"

#include <fmt/format.h>

namespace quillon {

CivilTime to_civil(SysTime t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  // Rounds toward negative infinity so the microseconds stay in 0..999999: us = -1 gives secs = -1
  // and micros 999999, that is 1969-12-31T23:59:59.999999.
  int64_t secs = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
  return to_civil(secs, static_cast<uint32_t>(us - secs * 1000000));
}

CivilTime to_civil(int64_t secs, uint32_t micros) {
  // Floors too, keeping rem in 0..86399: secs = -1 gives days = -1 and rem = 86399, that is
  // 23:59:59.
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  // Howard Hinnant's civil_from_days.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return CivilTime{m <= 2 ? y + 1 : y, m, d, static_cast<unsigned>(rem / 3600),
                   static_cast<unsigned>(rem % 3600 / 60), static_cast<unsigned>(rem % 60), micros};
}

std::string format_rfc3339_micros(SysTime t) {
  auto c = to_civil(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, c.micros);
}

std::string format_rfc3339(UtcSeconds t) {
  auto c = to_civil(t.time_since_epoch().count());
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

namespace {

std::string format_rfc3339_fraction(SysTime t, std::string_view zone) {
  using namespace std::chrono;
  // floor rather than a cast, so a time before the epoch still gets a fraction in 0..999999999.
  auto secs = floor<seconds>(t);
  auto nanos = static_cast<uint32_t>(duration_cast<nanoseconds>(t - secs).count());
  auto c = to_civil(secs.time_since_epoch().count());
  std::string fraction;
  // Uses the fewest of 3, 6 or 9 digits that hold the nanoseconds exactly: 500000000 gives ".500",
  // 1000 gives ".000001", 123456789 keeps all nine, and zero gives no fraction.
  if (nanos % 1'000'000 == 0 && nanos != 0)
    fraction = fmt::format(".{:03}", nanos / 1'000'000);
  else if (nanos % 1'000 == 0 && nanos != 0)
    fraction = fmt::format(".{:06}", nanos / 1'000);
  else if (nanos != 0)
    fraction = fmt::format(".{:09}", nanos);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     fraction, zone);
}

}  // namespace

std::string format_rfc3339_offset(SysTime t) { return format_rfc3339_fraction(t, "+00:00"); }
std::string format_rfc3339_offset(UtcSeconds t) {
  auto c = to_civil(t.time_since_epoch().count());
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}
std::string format_rfc3339_z(SysTime t) { return format_rfc3339_fraction(t, "Z"); }

}  // namespace quillon
