/*
 * Checks the RFC 3339 formatters and the civil-date conversion against fixed instants, against
 * instants beyond the nanosecond clock's range, and against the C library's gmtime_r over a wide
 * span. Each case is a signed count since the epoch, turned into SysTime or UtcSeconds, so a wrong
 * rounding of negative counts shows up as a wrong day or second.
 */
#include "timefmt.hpp"

#include <time.h>

#include <gtest/gtest.h>

namespace quillon {
namespace {

using namespace std::chrono;

TEST(TimeFormat, KnownInstants) {
  struct Case {
    int64_t micros_since_epoch;
    const char* micros_text;
  };
  // Negative counts check that instants before the epoch floor to the earlier second: -1 µs is
  // 23:59:59.999999 of the day before, not 00:00:00.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {-1'000'000, "1969-12-31T23:59:59.000000Z"},
      {-1'000'001, "1969-12-31T23:59:58.999999Z"},
      {951'782'400'000'000, "2000-02-29T00:00:00.000000Z"},          // a leap day of a 400-year
      {4'107'542'399'000'000, "2100-02-28T23:59:59.000000Z"},        // 2100 is no leap year
      {4'107'542'400'000'000, "2100-03-01T00:00:00.000000Z"},
      {-2'203'891'200'000'000, "1900-03-01T00:00:00.000000Z"},       // nor is 1900
      {1'797'260'940'123'456, "2026-12-14T15:09:00.123456Z"},
  };
  for (const auto& c : cases) {
    const SysTime t{duration_cast<SysTime::duration>(microseconds(c.micros_since_epoch))};
    EXPECT_EQ(format_rfc3339_micros(t), c.micros_text) << c.micros_since_epoch;
    // The whole-seconds form drops the fraction, rounding towards the past.
    const auto secs = floor<seconds>(microseconds(c.micros_since_epoch));
    // The first 19 characters run up to the seconds. For -1'000'001 µs, floor gives -2 s, so the
    // text is "1969-12-31T23:59:58" followed by Z.
    EXPECT_EQ(format_rfc3339(UtcSeconds(secs)), std::string(c.micros_text, 19) + "Z") << c.micros_since_epoch;
  }
}

TEST(TimeFormat, WholeSecondsReachPastTheNanosecondClock) {
  // Certificates may run to 9999; the log clock's nanoseconds end in 2262.
  EXPECT_EQ(format_rfc3339(UtcSeconds(seconds(253'402'300'799))), "9999-12-31T23:59:59Z");
  // This count is 719'528 days of 86'400 s before the epoch, which is the start of year 0.
  EXPECT_EQ(format_rfc3339(UtcSeconds(seconds(-62'167'219'200))), "0000-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_offset(UtcSeconds(seconds(253'402'300'799))), "9999-12-31T23:59:59+00:00");
  EXPECT_EQ(format_rfc3339_offset(UtcSeconds(seconds(0))), "1970-01-01T00:00:00+00:00");
}

TEST(TimeFormat, AgreesWithTheCLibraryOverCenturies) {
  // A prime step visits every time of day and every day of the cycle across the range.
  constexpr int64_t kStep = 86'400 * 3 + 3'607;
  // The span covers roughly 1811 to 2350, so it crosses the non-leap centuries 1900 and 2100 as
  // well as the leap year 2000.
  for (int64_t s = -5'000'000'000; s < 12'000'000'000; s += kStep) {
    const time_t tt = static_cast<time_t>(s);
    tm expected{};
    ASSERT_NE(gmtime_r(&tt, &expected), nullptr);
    const CivilTime c = to_civil(s);
    ASSERT_EQ(c.year, expected.tm_year + 1900) << s;
    ASSERT_EQ(c.month, static_cast<unsigned>(expected.tm_mon + 1)) << s;
    ASSERT_EQ(c.day, static_cast<unsigned>(expected.tm_mday)) << s;
    ASSERT_EQ(c.hour, static_cast<unsigned>(expected.tm_hour)) << s;
    ASSERT_EQ(c.minute, static_cast<unsigned>(expected.tm_min)) << s;
    ASSERT_EQ(c.second, static_cast<unsigned>(expected.tm_sec)) << s;
    // The expected day count floors towards the past. For s = -1, -((1 + 86'399) / 86'400) is -1,
    // the day before the epoch, whereas plain division would give 0.
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), s >= 0 ? s / 86'400 : -((-s + 86'399) / 86'400)) << s;
  }
}

TEST(TimeFormat, ApiFormKeepsOnlyTheFractionThatIsThere) {
  struct Case {
    int64_t nanos_since_epoch;
    const char* offset_text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {500'000'000, "1970-01-01T00:00:00.500+00:00"},
      {1'000, "1970-01-01T00:00:00.000001+00:00"},
      {120'000, "1970-01-01T00:00:00.000120+00:00"},
      {1, "1970-01-01T00:00:00.000000001+00:00"},
      {999'999'999, "1970-01-01T00:00:00.999999999+00:00"},
      {-1'000'000, "1969-12-31T23:59:59.999+00:00"},
      {1'797'000'000'000'000'000, "2026-12-11T14:40:00+00:00"},
  };
  for (const auto& c : cases) {
    SysTime t{duration_cast<SysTime::duration>(nanoseconds(c.nanos_since_epoch))};
    // The fraction is cut to 3, 6 or 9 digits, the fewest that keep it whole, so 120'000 ns prints
    // as .000120.
    EXPECT_EQ(format_rfc3339_offset(t), c.offset_text) << c.nanos_since_epoch;
    std::string z = c.offset_text;
    // Replacing the six characters of "+00:00" with "Z" means both forms must carry the same
    // fraction.
    z.replace(z.size() - 6, 6, "Z");
    EXPECT_EQ(format_rfc3339_z(t), z);
  }
}

}  // namespace
}  // namespace quillon
