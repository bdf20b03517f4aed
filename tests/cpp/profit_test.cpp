/*
 * Runs small hand-worked ledgers through `walk` and short profit series through `drawdown`, then
 * compares the resulting rows and markers with known figures. `w` and `f` differ only in the
 * `whole` flag they set, which lets the tests check that flag as well as the value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/profit/drawdown.hpp"
#include "core/profit/walk.hpp"

using namespace zx::profit;

namespace {
num w(double v) { return {v, true}; }
num f(double v) { return {v, false}; }
record_in rec(int sym, num amount, num value, num comm = w(0), num cost = w(0)) {
  return {sym, false, amount, value, comm, cost};
}
}  // namespace

TEST(ProfitWalk, RoundTripBooksOnTheClosingRecord) {
  auto r = walk({rec(0, w(10), f(100), f(1)), rec(0, w(-10), f(-120), f(1), f(0.5))}, 1);
  EXPECT_EQ(r.rows[0].net_position.v, 10);
  EXPECT_TRUE(r.rows[0].net_position.whole);
  // Opening costs 100 + 1, so -101 is carried; closing brings 120 - 1 - 0.5 = 118.5, and 118.5 -
  // 101 = 17.5 is booked.
  EXPECT_DOUBLE_EQ(r.rows[0].last_value.v, -101);
  EXPECT_DOUBLE_EQ(r.rows[1].day_profit.v, 17.5);
  EXPECT_EQ(r.rows[1].last_value.v, 0);
  EXPECT_DOUBLE_EQ(r.rows[1].total_profit.v, 17.5);
  EXPECT_TRUE(r.rows[0].day_profit.whole);
}

TEST(ProfitWalk, FirstRecordNeverBooksAndSkippedRecordsSum) {
  std::vector<record_in> in = {rec(0, w(0), w(5)), rec(1, w(3), w(30))};
  in.push_back({1, true, w(1), f(2.5), w(0), w(0)});
  auto r = walk(in, 2);
  // The position is already 0 here, yet nothing is booked and -5 stays carried.
  EXPECT_EQ(r.rows[0].day_profit.v, 0);
  EXPECT_EQ(r.rows[0].last_value.v, -5);
  EXPECT_DOUBLE_EQ(r.init_asset.v, 2.5);
  EXPECT_FALSE(r.init_asset.whole);
}

TEST(ProfitWalk, NearZeroAtTwoDecimalsIsFlat) {
  EXPECT_TRUE(flat(f(0.1 + 0.2 - 0.3)));
  EXPECT_TRUE(flat(f(-0.0049)));
  EXPECT_FALSE(flat(f(0.005)));
  EXPECT_FALSE(flat(w(1)));
  auto r =
      walk({rec(0, f(0.1), f(1)), rec(0, f(0.2), f(2)), rec(0, f(-0.3), f(-4)), rec(0, f(0.5), f(5))}, 1);
  // The floating-point residue must become exactly 0, or the next position would not equal 0.5.
  EXPECT_EQ(r.rows[2].net_position.v, 0);
  EXPECT_DOUBLE_EQ(r.rows[2].day_profit.v, 1);
  EXPECT_EQ(r.rows[3].net_position.v, 0.5);
}

TEST(Drawdown, ExamplesAndMarkers) {
  const double a[] = {0, 10, 5, 20};
  auto r = drawdown(a, 4, 100);
  // With the base of 100 added, the fall is from 110 to 105: 5 / 110 = 0.04545, rounded to four
  // decimals.
  EXPECT_DOUBLE_EQ(r.max_drawdown, 0.0455);
  EXPECT_EQ(r.end, 2u);
  EXPECT_EQ(r.start, 1u);
  const double rising[] = {1, 2, 3};
  r = drawdown(rising, 3, 0);
  EXPECT_EQ(r.max_drawdown, 0);
  EXPECT_EQ(r.end, 2u);
  EXPECT_EQ(r.start, 1u);
  const double one[] = {7};
  r = drawdown(one, 1, 50);
  EXPECT_EQ(r.end, 0u);
  EXPECT_EQ(r.start, 0u);
  const double neg[] = {0, 5, 2};
  EXPECT_TRUE(std::isnan(drawdown(neg, 3, -10).max_drawdown));
  EXPECT_TRUE(std::isnan(drawdown(nullptr, 0, 1).max_drawdown));
}
