/*
 * Checks how a wall-clock time is written as UTC text and how the real and fake clocks behave.
 * Test times are counted in nanoseconds from the Unix epoch and turned into time points by one
 * helper. The text is compared first with fixed strings and then with the C library's calendar.
 * The real clock is held between two direct system readings, while the fake one is moved through
 * its sleeper and read back through the same text function.
 */
#include "vireton/base/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <vector>

#include "support/fake_clock.h"

namespace vireton {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

system_clock::time_point at_ns(std::int64_t ns) {
  // The cast is explicit because the system clock may tick more coarsely than a nanosecond; the
  // nine-digit cases need a clock that does not.
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(ns)));
}

TEST(UtcTimeText, FractionHasTheFewestOfThreeSixOrNineDigits) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  const std::int64_t s2024 = 1709283907LL * 1000000000;  // 2024-03-01T09:05:07Z
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00+00:00"},
      {s2024, "2024-03-01T09:05:07+00:00"},
      {s2024 + 250000000, "2024-03-01T09:05:07.250+00:00"},
      {s2024 + 1000000, "2024-03-01T09:05:07.001+00:00"},
      {s2024 + 1000, "2024-03-01T09:05:07.000001+00:00"},
      {s2024 + 123456000, "2024-03-01T09:05:07.123456+00:00"},
      {s2024 + 100, "2024-03-01T09:05:07.000000100+00:00"},
      {s2024 + 123456700, "2024-03-01T09:05:07.123456700+00:00"},
      {s2024 + 999999999, "2024-03-01T09:05:07.999999999+00:00"},
      // Leap day and the last instant of a year.
      {951782400LL * 1000000000, "2000-02-29T00:00:00+00:00"},
      {1704067199LL * 1000000000 + 999000000, "2023-12-31T23:59:59.999+00:00"},
      // Before 1970 the fraction still counts up from the earlier second.
      {-1, "1969-12-31T23:59:59.999999999+00:00"},
      {-1500000000, "1969-12-31T23:59:58.500+00:00"},
      // The ends of the clock's range.
      {INT64_MIN, "1677-09-21T00:12:43.145224192+00:00"},
      {INT64_MAX, "2262-04-11T23:47:16.854775807+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(utc_time_text(at_ns(c.ns)), c.text) << c.ns;
}

TEST(UtcTimeText, WholeSecondsAgreeWithGmtime) {
  // A fixed non-zero seed repeats the same sequence in every run; from zero the shifts below would
  // yield only zeros.
  std::uint64_t x = 88172645463325252ULL;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Seconds between 1678 and 2261.
    const std::int64_t secs = static_cast<std::int64_t>(x % 18400000000ULL) - 9200000000LL;
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    char want[64];
    std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    // secs lies within 9.2 billion of zero, so the product stays within 9.2e18, just inside the
    // 64-bit limit of about 9.223e18.
    ASSERT_EQ(utc_time_text(at_ns(secs * 1000000000)), want) << secs;
  }
}

TEST(RealClock, WallTimeMatchesTheSystemClockAndSteadyTimeNeverGoesBack) {
  const Clock& clock = real_clock();
  // The order of the three readings holds only while the system clock is not set back between
  // them.
  const auto before = system_clock::now();
  const auto now = clock.now();
  const auto after = system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  const auto m1 = clock.monotonic();
  real_sleeper().sleep_for(nanoseconds(-5));  // returns at once
  EXPECT_LE(m1, clock.monotonic());
}

TEST(FakeClock, MovesOnlyWhenToldAndSleeperAdvancesIt) {
  testing::FakeClock clock;
  EXPECT_EQ(utc_time_text(clock.now()), "2024-01-01T00:00:00+00:00");
  // Only differences from this reading are compared, so the starting value of steady time does not
  // matter.
  const auto steady0 = clock.monotonic();
  EXPECT_EQ(clock.now(), clock.now());

  testing::FakeSleeper sleeper(clock);
  sleeper.sleep_for(std::chrono::milliseconds(1500));
  sleeper.sleep_for(nanoseconds(0));
  sleeper.sleep_for(nanoseconds(123));
  EXPECT_EQ(utc_time_text(clock.now()), "2024-01-01T00:00:01.500000123+00:00");
  EXPECT_EQ(clock.monotonic() - steady0, nanoseconds(1500000123));
  // The sleep of zero is recorded too, though it moves nothing.
  EXPECT_EQ(sleeper.sleeps(),
            (std::vector<nanoseconds>{std::chrono::milliseconds(1500), nanoseconds(0),
                                      nanoseconds(123)}));

  // Setting the wall time leaves steady time alone.
  clock.set_now(at_ns(0));
  EXPECT_EQ(utc_time_text(clock.now()), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(clock.monotonic() - steady0, nanoseconds(1500000123));
  EXPECT_THROW(clock.advance(nanoseconds(-1)), std::invalid_argument);
}

}  // namespace
}  // namespace vireton
