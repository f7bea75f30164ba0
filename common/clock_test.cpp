/*
 * Checks the ISO formatters against expected texts taken from Python's datetime, the refusal of
 * timestamps that have no representable date, ManualClock's stepping and its thread safety, the
 * ISO validator against a table of accepted and refused strings, and the system clock and sleeper.
 * The format test runs each case through all five formatters, so the single split done in
 * split_utc is checked from every side.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace talvex {
namespace {

// Expected texts are what Python's datetime.fromtimestamp(t, timezone.utc).isoformat() writes
// (plain, and with timespec "seconds", "milliseconds" and "microseconds").
struct IsoCase {
  // Epoch seconds; the four texts lack the suffix, which each assertion appends.
  double t;
  const char* python;
  const char* seconds;
  const char* millis;
  const char* micros;
};

// Cases cover the epoch, negative fractions that borrow a second, rounding that carries into the
// next second, truncated milliseconds, half-to-even microseconds, a leap day and both ends of the
// year range.
const IsoCase kIsoCases[] = {
    {0.0, "1970-01-01T00:00:00", "1970-01-01T00:00:00", "1970-01-01T00:00:00.000",
     "1970-01-01T00:00:00.000000"},
    {1765781229.123456, "2025-12-15T06:47:09.123456", "2025-12-15T06:47:09",
     "2025-12-15T06:47:09.123", "2025-12-15T06:47:09.123456"},
    {-0.5, "1969-12-31T23:59:59.500000", "1969-12-31T23:59:59", "1969-12-31T23:59:59.500",
     "1969-12-31T23:59:59.500000"},
    {-86400.25, "1969-12-30T23:59:59.750000", "1969-12-30T23:59:59", "1969-12-30T23:59:59.750",
     "1969-12-30T23:59:59.750000"},
    // Rounds to the next whole second before the fraction is dropped.
    {0.9999996, "1970-01-01T00:00:01", "1970-01-01T00:00:01", "1970-01-01T00:00:01.000",
     "1970-01-01T00:00:01.000000"},
    {-1e-7, "1970-01-01T00:00:00", "1970-01-01T00:00:00", "1970-01-01T00:00:00.000",
     "1970-01-01T00:00:00.000000"},
    // Milliseconds are truncated, not rounded.
    {1700000000.9999, "2023-11-14T22:13:20.999900", "2023-11-14T22:13:20",
     "2023-11-14T22:13:20.999", "2023-11-14T22:13:20.999900"},
    {1700000000.0015, "2023-11-14T22:13:20.001500", "2023-11-14T22:13:20",
     "2023-11-14T22:13:20.001", "2023-11-14T22:13:20.001500"},
    // Microseconds round half to even.
    {1.5e-6, "1970-01-01T00:00:00.000002", "1970-01-01T00:00:00", "1970-01-01T00:00:00.000",
     "1970-01-01T00:00:00.000002"},
    {2.5e-6, "1970-01-01T00:00:00.000002", "1970-01-01T00:00:00", "1970-01-01T00:00:00.000",
     "1970-01-01T00:00:00.000002"},
    {951782400.0, "2000-02-29T00:00:00", "2000-02-29T00:00:00", "2000-02-29T00:00:00.000",
     "2000-02-29T00:00:00.000000"},
    {253402300799.0, "9999-12-31T23:59:59", "9999-12-31T23:59:59", "9999-12-31T23:59:59.000",
     "9999-12-31T23:59:59.000000"},
    {-62135596800.0, "0001-01-01T00:00:00", "0001-01-01T00:00:00", "0001-01-01T00:00:00.000",
     "0001-01-01T00:00:00.000000"},
};

TEST(IsoTimes, MatchPythonForEveryForm) {
  for (const auto& c : kIsoCases) {
    // Seventeen significant digits print the exact double, so a failure names its case.
    SCOPED_TRACE(testing::Message() << std::setprecision(17) << c.t);
    // The Python form carries a fraction only when the microseconds are not zero, so 0.0 has none
    // while -0.5 has .500000.
    EXPECT_EQ(iso_utc_python(c.t), std::string(c.python) + "+00:00");
    EXPECT_EQ(iso_utc_python_seconds(c.t), std::string(c.seconds) + "+00:00");
    EXPECT_EQ(iso_utc_seconds_z(c.t), std::string(c.seconds) + "Z");
    EXPECT_EQ(iso_utc_millis_z(c.t), std::string(c.millis) + "Z");
    EXPECT_EQ(iso_utc_micros_z(c.t), std::string(c.micros) + "Z");
  }
}

TEST(IsoTimes, RefuseValuesWithoutADate) {
  // 253402300800 is one second past 9999-12-31T23:59:59 and -62135596801 one second before
  // 0001-01-01, so both bounds are tested from outside; NaN and infinity reach the finiteness
  // check instead.
  const double refused[] = {std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(), 253402300800.0,
                            -62135596801.0, 1e300};
  // EXPECT_ANY_THROW accepts both std::invalid_argument and std::out_of_range.
  for (double t : refused) EXPECT_ANY_THROW(iso_utc_python(t)) << t;
}

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock clock(100.0, 5.0);
  EXPECT_EQ(clock.now(), 100.0);
  EXPECT_EQ(clock.monotonic(), 5.0);
  // advance moves both readings by the same step: 100 to 102.5 and 5 to 7.5.
  clock.advance(2.5);
  EXPECT_EQ(clock.now(), 102.5);
  EXPECT_EQ(clock.monotonic(), 7.5);
  // Setting the wall clock (a clock change) leaves the monotonic clock alone.
  clock.set_wall(50.0);
  EXPECT_EQ(clock.now(), 50.0);
  EXPECT_EQ(clock.monotonic(), 7.5);
}

TEST(ManualClock, AdvancesFromManyThreadsWithoutLosingSteps) {
  ManualClock clock(0.0, 0.0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Four threads each add 1.0 a thousand times; these sums are exact in a double, so a lost
    // update would show as a total below 4000.
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) clock.advance(1.0);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(clock.now(), 4000.0);
  EXPECT_EQ(clock.monotonic(), 4000.0);
}

TEST(IsoTimeWithOffset, OnlyTimesThatNameARealInstantPass) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"2026-01-02T03:04:05Z", true},
      {"2026-01-02T03:04:05.123456+09:00", true},
      {"2024-02-29T12:00:00Z", true},  // leap day of a leap year
      {"2000-02-29T12:00:00Z", true},  // divisible by 400
      {"0001-01-01T00:00:00Z", true},
      {"9999-12-31T23:59:59.999999Z", true},
      {"2024-04-30T23:59:59-00:00", true},
      {"2026-01-02T03:04:05+14:00", true},
      {"2026-01-02T03:04:05-12:00", true},
      {"2026-01-02T03:04:05+23:59", true},
      {"2016-12-31T23:59:60Z", true},  // a leap second
      {"2024-13-01T00:00:00Z", false},
      {"2024-00-10T00:00:00Z", false},
      {"2024-02-30T00:00:00Z", false},
      {"2023-02-29T00:00:00Z", false},
      {"2100-02-29T00:00:00Z", false},  // divisible by 100, not by 400
      {"2024-04-31T00:00:00Z", false},
      {"2024-01-00T00:00:00Z", false},
      {"2024-01-32T00:00:00Z", false},
      {"2024-01-01T24:00:00Z", false},
      {"2024-01-01T23:60:00Z", false},
      {"2024-01-01T23:59:61Z", false},
      {"2024-01-01T00:00:00+24:00", false},
      {"2024-01-01T00:00:00-24:00", false},
      {"2024-01-01T00:00:00+12:60", false},
      {"0000-01-01T00:00:00Z", false},
      // The form itself.
      {"2024-02-30", false},
      {"2026-01-02T03:04:05", false},
      {"2026-01-02T03:04:05.Z", false},
      {"2026-01-02T03:04:05.1234567Z", false},
      {"2026-01-02 03:04:05Z", false},
      {"2026-01-02T03:04:05+0900", false},
      {"2026-01-02T03:04:05+9:00", false},
      {"2026-01-02T03:04:05Zx", false},
      {"", false},
  };
  // The text goes into the failure message so the failing row is named.
  for (const auto& c : cases) EXPECT_EQ(is_iso_time_with_offset(c.text), c.valid) << c.text;
}

TEST(SystemClock, ReadsTheRealClocks) {
  auto clock = SystemClock::instance();
  // instance returns the same shared object on every call.
  EXPECT_EQ(clock, SystemClock::instance());
  const double wall = clock->now();
  EXPECT_GT(wall, 1.6e9);  // after 2020
  const double a = clock->monotonic();
  const double b = clock->monotonic();
  // Two successive monotonic reads must not go backwards; the check allows equal values, so it
  // does not require time to have advanced.
  EXPECT_LE(a, b);
  // Non-positive and NaN sleeps return at once instead of misbehaving.
  SystemSleeper::instance()->sleep(0.0);
  SystemSleeper::instance()->sleep(-1.0);
  SystemSleeper::instance()->sleep(std::numeric_limits<double>::quiet_NaN());
}

}  // namespace
}  // namespace talvex
