/*
 * Checks the conversions between calendar dates, day numbers counted from 1970-01-01, and
 * nanoseconds from the same epoch. Round trips cover the date arithmetic, fixed values anchor it,
 * and the rest deals with times before the epoch, yyyymmdd texts and the limits of a signed 64-bit
 * nanosecond count.
 */
#include "core/time/civil.hpp"

#include <gtest/gtest.h>

using namespace zx::civil;

TEST(Civil, DaysRoundTripOverCenturies) {
  // 800,000 days is about 2,190 years, so the walk also passes through years below zero.
  for (std::int64_t d = -800'000; d <= 800'000; d += 17) {
    const ymd c = civil_from_days(d);
    ASSERT_TRUE(valid_date(c.year, c.month, c.day));
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), d);
  }
}

TEST(Civil, KnownDates) {
  struct Case {
    int y;
    unsigned m, d;
    std::int64_t days;
    int weekday;
  };
  // Weekdays count from Monday as 0, so Thursday 1 January 1970 is 3. The 1900 row follows a
  // February of 28 days, as century years not divisible by 400 are no leap years.
  const Case cases[] = {
      {1970, 1, 1, 0, 3},     {1969, 12, 31, -1, 2},   {2000, 2, 29, 11016, 1},
      {2024, 1, 2, 19724, 1}, {1900, 3, 1, -25508, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(days_from_civil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(weekday(c.days), c.weekday);
  }
}

TEST(Civil, NanosecondsBeforeEpochFloorToTheirDay) {
  const std::int64_t t = -3600 * ns_per_second;  // 1969-12-31 23:00
  // Plain integer division would round -3600 s / 86400 s to 0 and put the time in the wrong day.
  EXPECT_EQ(floor_days(t), -1);
  EXPECT_EQ(midnight(t), -ns_per_day);
  const date_time dt = from_ns(t);
  EXPECT_EQ(dt, (date_time{1969, 12, 31, 23, 0, 0, 0}));
  EXPECT_EQ(to_ns(dt), t);
}

TEST(Civil, YyyymmddTexts) {
  EXPECT_EQ(format_yyyymmdd(to_ns({2024, 3, 5, 14, 30, 0, 7})), "20240305");
  EXPECT_EQ(parse_yyyymmdd("20240229"), days_from_civil(2024, 2, 29) * ns_per_day);
  for (const char* bad :
       {"20230229", "2024031", "202403011", "2024-3-1", "20241301", "20240100", "abcdefgh", ""})
    EXPECT_FALSE(parse_yyyymmdd(bad).has_value()) << bad;
}

TEST(Civil, CheckedNanosecondsStayInsideDatetime64) {
  using zx::civil::to_ns_checked;
  EXPECT_EQ(to_ns_checked({2262, 4, 11, 23, 47, 16, 854'775'807}), INT64_MAX);
  EXPECT_FALSE(to_ns_checked({2262, 4, 11, 23, 47, 16, 854'775'808}));
  EXPECT_EQ(to_ns_checked({1677, 9, 21, 0, 12, 43, 145'224'193}), INT64_MIN + 1);
  EXPECT_FALSE(to_ns_checked({1677, 9, 21, 0, 12, 43, 145'224'192}));  // that is NaT
  EXPECT_FALSE(to_ns_checked({2300, 1, 1, 0, 0, 0, 0}));
  EXPECT_FALSE(to_ns_checked({1, 1, 1, 0, 0, 0, 0}));
  // a zone's offset can carry a time out, or back in
  EXPECT_FALSE(to_ns_checked({2262, 4, 11, 23, 0, 0, 0}, -8 * 3600));
  // The offset is in seconds and is subtracted: 01:00 on the 12th at +8 h is 17:00 on the 11th,
  // inside the limit. At -8 h, 23:00 on the 11th becomes 07:00 on the 12th, outside it.
  EXPECT_TRUE(to_ns_checked({2262, 4, 12, 1, 0, 0, 0}, 8 * 3600));
  // Midnight of that day is past the last nanosecond that fits, so only the parser that yields a
  // date accepts it.
  EXPECT_FALSE(zx::civil::parse_yyyymmdd("22620412"));
  EXPECT_TRUE(zx::civil::parse_yyyymmdd_date("22620412"));
}
