/*
 * Tests the small calculations behind market bars: averages, the limit status, the row a bar
 * belongs to on the time board, and the printed form. Missing data is carried as NaN, and the
 * tests fix where it spreads and where it is merely passed over. Several expectations follow numpy
 * or Python behaviour, such as the grouping of sums and the sign of a remainder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/market/averages.hpp"
#include "core/market/bar_status.hpp"
#include "core/market/bar_text.hpp"
#include "core/market/board_time.hpp"
#include "core/time/civil.hpp"

using namespace zx::market;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

TEST(Averages, MeanAndVwapOfSmallWindows) {
  const std::vector<double> close{10.0, 11.0, 12.0, 13.0};
  const std::vector<double> volume{100.0, 0.0, 300.0, 100.0};
  EXPECT_DOUBLE_EQ(mean(close), 11.5);
  // The second bar has no volume and adds nothing: 5900 / 500 = 11.8.
  EXPECT_DOUBLE_EQ(*vwap(close, volume), (1000.0 + 3600.0 + 1300.0) / 500.0);
  EXPECT_TRUE(std::isnan(mean(std::vector<double>{})));
  EXPECT_TRUE(std::isnan(mean(std::vector<double>{1.0, kNaN})));
}

TEST(Averages, ZeroVolumeWindowHasNoVwapButNanVolumeIsNan) {
  // No volume gives an empty optional, so no division by zero takes place. A NaN volume is not
  // zero and comes through as a NaN result.
  EXPECT_FALSE(vwap(std::vector<double>{1.0, 2.0}, std::vector<double>{0.0, 0.0}).has_value());
  EXPECT_FALSE(vwap(std::vector<double>{}, std::vector<double>{}).has_value());
  auto r = vwap(std::vector<double>{1.0, 2.0}, std::vector<double>{kNaN, 1.0});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::isnan(*r));
}

TEST(Averages, PairwiseSumBlocksLikeNumpy) {
  // 0.1 does not add exactly, so the grouping of the additions shows in the
  // last bits: below 8 values the sum runs left to right, from 8 on in eight
  // lanes.
  std::vector<double> v(9, 0.1);
  double lanes[8];
  for (double& l : lanes) l = 0.1;
  const double expected =
      ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7])) + 0.1;
  // Nine values fill each of the eight lanes once. The lanes are joined in pairs, and the ninth
  // value is added last.
  EXPECT_EQ(pairwise_sum(v), expected);
  std::vector<double> seven(7, 0.1);
  double seq = 0.0;
  for (double x : seven) seq += x;
  EXPECT_EQ(pairwise_sum(seven), seq);
}

TEST(BarStatus, FirstHoldingTestDecidesAndReadsOnlyWhatItReaches) {
  // The read counts are part of the contract: a price that the decision does not need must not be
  // fetched.
  struct Case {
    bool st;
    double high, low, close;
    bar_status expected;
    int high_reads, low_reads, close_reads;
  };
  // The order of the tests shows in the rows. A bar with high, low and close all equal is limit_up
  // because high is compared before low, and a NaN close or low equals nothing and ends as normal.
  const Case cases[] = {
      {true, 11.0, 9.0, 11.0, bar_status::error, 0, 0, 0},
      {false, kNaN, 9.0, 10.0, bar_status::error, 1, 0, 0},
      {false, 11.0, 9.0, 11.0, bar_status::limit_up, 2, 0, 1},
      {false, 10.0, 10.0, 10.0, bar_status::limit_up, 2, 0, 1},
      {false, 11.0, 9.0, 9.0, bar_status::limit_down, 2, 1, 2},
      {false, 11.0, 9.0, 10.0, bar_status::normal, 2, 1, 2},
      {false, 11.0, 9.0, kNaN, bar_status::normal, 2, 1, 2},
      {false, 11.0, kNaN, 10.0, bar_status::normal, 2, 1, 2},
  };
  for (const auto& c : cases) {
    int h = 0, l = 0, k = 0;
    // The prices are passed as callables, so that counters inside them can show how often each is
    // read.
    const bar_status s = decide_status([&] { return c.st; },
                                       [&] {
                                         ++h;
                                         return c.high;
                                       },
                                       [&] {
                                         ++l;
                                         return c.low;
                                       },
                                       [&] {
                                         ++k;
                                         return c.close;
                                       });
    EXPECT_EQ(s, c.expected) << c.high << " " << c.low << " " << c.close;
    EXPECT_EQ(h, c.high_reads);
    EXPECT_EQ(l, c.low_reads);
    EXPECT_EQ(k, c.close_reads);
  }
}

TEST(BoardTime, OpenBarRowIsTheFirstMinuteAfterTheNextHalfHour) {
  using zx::civil::date_time;
  struct Case {
    unsigned h, m, rh, rm;
  };
  const Case cases[] = {{9, 15, 9, 31}, {9, 25, 9, 31}, {9, 30, 9, 31},   {9, 31, 10, 1}, {9, 45, 10, 1},
                        {9, 59, 10, 1}, {10, 0, 10, 1}, {11, 30, 11, 31}, {13, 0, 13, 1}, {14, 57, 15, 1}};
  for (const auto& c : cases) {
    // The 7 seconds and 250 nanoseconds must survive, as only whole minutes are added.
    const auto bar = zx::civil::to_ns(date_time{2024, 3, 1, c.h, c.m, 7, 250});
    const auto row = zx::civil::from_ns(open_bar_row_ns(bar, static_cast<int>(c.m)));
    EXPECT_EQ(row, (date_time{2024, 3, 1, c.rh, c.rm, 7, 250})) << c.h << ":" << c.m;
  }
  // The remainder takes the sign of the divisor as in Python, whereas C++ % would give 15 here.
  EXPECT_EQ(floor_mod(15, -30), -15);
  EXPECT_EQ(floor_mod(0, -30), 0);
  EXPECT_EQ(floor_mod(-5, 30), 25);
  // The shift is negative and is subtracted from the bar's time: 9:31 moves on by 30 minutes to
  // 10:01.
  EXPECT_EQ(open_bar_shift_minutes(31), -30);
}

TEST(BarText, EntriesAndTheUnavailableMarker) {
  EXPECT_EQ(bar_text({{"symbol", "'A'"}, {"open", "1.0"}}, false), "Bar(symbol: 'A', open: 1.0)");
  // The flag adds the marker after the last entry, with a space and no comma.
  EXPECT_EQ(bar_text({{"error", "'DATA UNAVAILABLE'"}}, true), "Bar(error: 'DATA UNAVAILABLE' NaN BAR)");
  EXPECT_EQ(bar_text({}, false), "Bar()");
}
