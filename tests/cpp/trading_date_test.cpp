/*
 * Checks how an instant maps to a trading day, singly through trading_day_of and in bulk through
 * trading_day_runs. Both are given the same short calendar, and the single lookup serves as the
 * reference for the runs. Times are nanoseconds counted from day 0.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "core/almanac/trading_date.hpp"

using namespace zx;

namespace {

constexpr std::int64_t kDay = almanac::kDayNs, kMinute = 60'000'000'000LL;

// The view borrows the vector's storage and steps 8 bytes per entry, so the vector must outlive
// it.
almanac::strided<std::int64_t> over(const std::vector<std::int64_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), sizeof(std::int64_t), static_cast<std::int64_t>(v.size())};
}

// Days 3, 4 and 7 (a weekend between) as midnights.
const std::vector<std::int64_t> kCalendar{3 * kDay, 4 * kDay, 7 * kDay};

std::int64_t at(std::int64_t day, std::int64_t minutes) { return day * kDay + minutes * kMinute; }

}  // namespace

TEST(TradingDate, EveningFromTwentyOhOne) {
  std::int64_t d = 0;
  // The evening begins at minute 1201. One nanosecond earlier, at 20:00:59.999999999, the instant
  // still belongs to day 3.
  ASSERT_TRUE(almanac::trading_day_of(over(kCalendar), at(3, 20 * 60) + 59'999'999'999LL, &d));
  EXPECT_EQ(d, 3 * kDay);
  ASSERT_TRUE(almanac::trading_day_of(over(kCalendar), at(3, 20 * 60 + 1), &d));
  EXPECT_EQ(d, 4 * kDay);
  ASSERT_TRUE(almanac::trading_day_of(over(kCalendar), at(4, 21 * 60), &d));
  EXPECT_EQ(d, 7 * kDay);  // over the weekend
  ASSERT_TRUE(almanac::trading_day_of(over(kCalendar), at(5, 10 * 60), &d));
  EXPECT_EQ(d, 7 * kDay);  // a day off the calendar: the next trading day
  ASSERT_TRUE(almanac::trading_day_of(over(kCalendar), at(1, 10 * 60), &d));
  EXPECT_EQ(d, 3 * kDay);  // before the first day
  // No later day exists to roll forward to, so the lookup answers false.
  EXPECT_FALSE(almanac::trading_day_of(over(kCalendar), at(7, 20 * 60 + 1), &d));
  EXPECT_FALSE(almanac::trading_day_of(over(kCalendar), at(8, 9 * 60), &d));
  EXPECT_FALSE(almanac::trading_day_of(over(kCalendar), almanac::kNoTime, &d));
}

TEST(TradingDate, RunsMatchOneByOneAndStopAtTheFirstRowWithoutAnswer) {
  // Rows 2 to 4 give day 4 alike, yet form three runs. Row 7 lies before day 0, so its time is
  // negative. Row 9 has an answer of its own, but is not reached because row 8 stops the scan.
  const std::vector<std::int64_t> t{at(3, 9 * 60),  at(3, 14 * 60), at(3, 21 * 60),     at(4, 1 * 60),
                                    at(3, 21 * 60), at(4, 20 * 60), at(4, 20 * 60 + 1), at(-1, 10 * 60),
                                    at(7, 21 * 60), at(3, 9 * 60)};
  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> runs;
  const std::int64_t done = almanac::trading_day_runs(
      over(kCalendar), t.data(), static_cast<std::int64_t>(t.size()),
      [&](std::int64_t b, std::int64_t e, std::int64_t d) { runs.emplace_back(b, e, d); });
  EXPECT_EQ(done, 8);  // 21:00 on the last day has no trading day
  std::int64_t next = 0;
  for (auto [b, e, d] : runs) {
    // Runs must join without gap or overlap: each begins where the one before ended.
    EXPECT_EQ(b, next);
    for (std::int64_t k = b; k < e; ++k) {
      std::int64_t one = 0;
      ASSERT_TRUE(almanac::trading_day_of(over(kCalendar), t[k], &one));
      EXPECT_EQ(one, d) << k;
    }
    next = e;
  }
  EXPECT_EQ(next, 8);
  EXPECT_EQ(runs.size(), 7u);  // one per span of the clock: [0,2) [2,3) [3,4) ... [7,8)
  // FAIL inside the callback makes a single reported run an error.
  EXPECT_EQ(almanac::trading_day_runs(over(kCalendar), t.data(), 0, [](auto...) { FAIL(); }), 0);
  const std::vector<std::int64_t> nat{almanac::kNoTime};
  EXPECT_EQ(almanac::trading_day_runs(over(kCalendar), nat.data(), 1, [](auto...) { FAIL(); }), 0);
}
