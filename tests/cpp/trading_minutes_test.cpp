/*
 * Checks the selection of trading minutes in a window, the index searches for neighbouring days,
 * and the order in which several tick series are merged. The calendar tests wrap plain vectors as
 * strided views; the merge tests pass runs of times, each with a rank.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/almanac/trading_minutes.hpp"
#include "core/ticks/merge.hpp"

using namespace zx;

namespace {

// Borrows the vector's memory, so the vector must stay alive and unchanged in size while the view
// is used.
almanac::strided<double> over(const std::vector<double>& v) {
  return {reinterpret_cast<const char*>(v.data()), sizeof(double), static_cast<std::int64_t>(v.size())};
}
almanac::strided<std::int64_t> over(const std::vector<std::int64_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), sizeof(std::int64_t), static_cast<std::int64_t>(v.size())};
}

}  // namespace

TEST(TradingMinutes, InclusiveWindow) {
  const std::vector<double> t{1, 2, 3, 5, 8, 13};
  almanac::minute_window w;
  w.start = 2;
  w.end = 8;
  EXPECT_EQ(almanac::trading_minutes(over(t), w), (std::vector<std::int64_t>{2, 3, 5, 8}));
  // Nothing in t lies from 9 to 12, the gap between 8 and 13, so the result is empty.
  w.start = 9;
  w.end = 12;
  EXPECT_TRUE(almanac::trading_minutes(over(t), w).empty());
}

TEST(TradingMinutes, FillCopiesTheLaterPartOfTheDayBefore) {
  // Day before: 10..15, its end 15; the day: 110..112 found, end 115.
  const std::vector<double> t{10, 11, 12, 13, 14, 15, 110, 111, 112};
  almanac::minute_window w;
  w.start = 100;
  w.end = 115;
  w.fill = true;
  w.pre_end = 15;
  w.pre_delta = 100;
  w.empty_start = 0;
  // From 112 - 100 = 12 to 15, shifted: 112 (once), 113, 114, 115.
  EXPECT_EQ(almanac::trading_minutes(over(t), w), (std::vector<std::int64_t>{110, 111, 112, 113, 114, 115}));
  // No minute found: the copy starts at empty_start.
  w.start = 200;
  // The found minutes 110 to 112 lie outside 200 to 215. The copy takes 11 to 15 and adds 200.
  w.end = 215;
  w.pre_delta = 200;
  w.empty_start = 11;
  EXPECT_EQ(almanac::trading_minutes(over(t), w), (std::vector<std::int64_t>{211, 212, 213, 214, 215}));
}

TEST(TradingMinutes, DaySearches) {
  const std::vector<std::int64_t> days{10, 20, 30};
  const auto d = over(days);
  // Both searches are strict: a day equal to the argument does not count. The results are indexes,
  // with -1 for nothing before and the size, 3, for nothing after.
  EXPECT_EQ(almanac::before_day(d, 10), -1);
  EXPECT_EQ(almanac::before_day(d, 20), 0);
  EXPECT_EQ(almanac::before_day(d, 25), 1);
  EXPECT_EQ(almanac::before_day(d, 99), 2);
  EXPECT_EQ(almanac::after_day(d, 5), 0);
  EXPECT_EQ(almanac::after_day(d, 20), 2);
  EXPECT_EQ(almanac::after_day(d, 30), 3);
}

TEST(TickMerge, OrderByTimeThenRankStable) {
  // Time 2 occurs in all three runs. Rank 0 puts a's index 4 first, then the rank 1 entries keep
  // their stacked order: 1 and 2 from b, 6 from b2.
  const std::vector<std::int64_t> b{1, 2, 2, 5}, a{2, 3}, b2{2};
  // Code "b" has rank 1, "a" rank 0; "b" appears twice in the list.
  std::vector<ticks::run> runs{{b, 1}, {a, 0}, {b2, 1}};
  // stacked: b0..b3 = 0..3, a0,a1 = 4,5, b2 = 6
  EXPECT_EQ(ticks::merge_order(runs), (std::vector<std::int64_t>{0, 4, 1, 2, 6, 5, 3}));
}

TEST(TickMerge, UnsortedRunFallsBackToAStableSort) {
  // Stacked, the times are 5, 1, 5, 5. Index 1 is earliest; among the fives rank 0 puts index 3
  // ahead of 0 and 2.
  const std::vector<std::int64_t> b{5, 1, 5}, a{5};
  std::vector<ticks::run> runs{{b, 1}, {a, 0}};
  EXPECT_EQ(ticks::merge_order(runs), (std::vector<std::int64_t>{1, 3, 0, 2}));
  EXPECT_TRUE(ticks::merge_order({}).empty());
}
