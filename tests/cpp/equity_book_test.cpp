/*
 * Checks the arithmetic of a share position held in plain numbers: a call takes the current
 * figures and returns the new ones, so the caller has to carry results forward. The first test
 * does this in a chain, where a wrong average would spread into the later steps. The others pin
 * the rounding of splits and days, the derived figures, and what comes back for zero, infinite or
 * NaN input.
 */
#include "core/equity/book.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace eq = zx::equity;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(EquityBook, BooksBuysAndSellsWithFeesInTheAverage) {
  auto b = eq::book_buy(0.0, 0.0, 0.0, 0.0, 100.0, 10.0, 5.0, true);
  EXPECT_EQ(b.quantity, 100);
  EXPECT_DOUBLE_EQ(b.avg_price, 10.05);
  EXPECT_EQ(b.transaction_cost, 5.0);
  EXPECT_EQ(b.non_closable, 100);

  b = eq::book_buy(b.quantity, b.avg_price, b.non_closable, b.transaction_cost, 100.0, 11.0, 5.5, false);
  EXPECT_DOUBLE_EQ(b.avg_price, 10.5525);  // (1005 + 1100 + 5.5) / 200
  EXPECT_EQ(b.non_closable, 100);          // an unlocked buy leaves the lock alone

  auto s = eq::book_sell(b.quantity, b.avg_price, 0.0, b.transaction_cost, 50.0, 10.0);
  EXPECT_EQ(s.quantity, 150);
  // A sale has no price argument; its fee of 10 is spread over the 150 shares that remain and
  // raises their average.
  EXPECT_DOUBLE_EQ(s.avg_price, 10.5525 + 10.0 / 150);
  EXPECT_EQ(s.frozen, -50);  // released whether frozen or not
  EXPECT_DOUBLE_EQ(s.transaction_cost, 20.5);

  s = eq::book_sell(s.quantity, s.avg_price, s.frozen, s.transaction_cost, 150.0, 3.0);
  EXPECT_EQ(s.quantity, 0);
  // With no shares left there is nothing to spread the fee over, so the average returns to 0.
  EXPECT_EQ(s.avg_price, 0);
  EXPECT_EQ(s.frozen, -200);
}

TEST(EquityBook, RefusesABuyThatLeavesNoShares) {
  EXPECT_THROW(eq::book_buy(0.0, 0.0, 0.0, 0.0, 0.0, 10.0, 1.0, true), std::invalid_argument);
  // 100 - 100 leaves 0 shares, and the average would be divided by that.
  EXPECT_THROW(eq::book_buy(100.0, 10.0, 0.0, 0.0, -100.0, 10.0, 1.0, true), std::invalid_argument);
}

TEST(EquityBook, SplitsRoundOnlyTheHolding) {
  auto r = eq::split(103.0, 100.0, 1.0, 15.0, 15.0, 1.5);
  EXPECT_EQ(r.quantity, 154);  // 154.5, half to even
  EXPECT_EQ(r.frozen, 150.0);
  // The locked part may stay fractional: 1 * 1.5 is kept as 1.5, while prices are divided, 15 /
  // 1.5 = 10.
  EXPECT_EQ(r.non_closable, 1.5);
  EXPECT_EQ(r.avg_price, 10.0);
  EXPECT_EQ(r.last_price, 10.0);
  EXPECT_EQ(eq::split(101.0, 0.0, 0.0, 1.0, 1.0, 1.5).quantity, 152);  // 151.5
  EXPECT_TRUE(std::isnan(eq::split(100.0, 0.0, 0.0, 8.0, kNaN, 2.0).last_price));
  EXPECT_THROW(eq::split(103.0, 100.0, 1.0, 15.0, 15.0, 0.0), std::invalid_argument);
}

TEST(EquityBook, RoundsHalvesToEven) {
  const std::pair<double, double> cases[] = {{2.5, 2}, {3.5, 4}, {-2.5, -2}, {-0.5, 0}, {0.49, 0}, {-7.6, -8}};
  for (auto [in, out] : cases) EXPECT_EQ(eq::round_even(in), out) << in;
}

TEST(EquityBook, FiguresAndTheirGuards) {
  EXPECT_EQ(eq::sellable(1300.0, 300.0, 200.0), 800);
  // The result is not clamped at 0: 1300 - 300 - 1500 = -500.
  EXPECT_EQ(eq::sellable(1300.0, 300.0, 1500.0), -500);
  EXPECT_EQ(eq::guard_invalid(kInf), 0);
  EXPECT_EQ(eq::guard_invalid(-kInf), 0);
  EXPECT_EQ(eq::pnl(100.0, kNaN, 10.0), 0);
  EXPECT_NEAR(eq::pnl(100.0, 11.0, 10.05), 95.0, 1e-9);
  EXPECT_DOUBLE_EQ(eq::cost(10.05, 100.0), 1005.0);  // the fee is in the average once
  EXPECT_EQ(eq::profit_rate(100.0, 0.0), 0);
  EXPECT_DOUBLE_EQ(eq::profit_rate(100.0, 1000.0), 0.1);
  // A zero cost gives 0, but a NaN cost passes through.
  EXPECT_TRUE(std::isnan(eq::profit_rate(0.0, kNaN)));
  // The fall is measured between growth factors: (1.2 - 1.1) / 1.2 = 1/12. A highest rate of -1
  // makes the divisor 0, hence the NaN below.
  EXPECT_NEAR(eq::draw_down(0.1, 0.2), 1.0 / 12.0, 1e-12);
  EXPECT_EQ(eq::draw_down(0.2, 0.2), 0.0);
  EXPECT_TRUE(std::isnan(eq::draw_down(0.1, -1.0)));
  EXPECT_DOUBLE_EQ(eq::markup(11.0, 10.0), 0.1);
  EXPECT_TRUE(std::isnan(eq::markup(11.0, 0.0)));
  double two = 2;
  // The cash amount comes off before the division: (10 - 0.5) / 2 = 4.75, where the other order
  // would give 4.5.
  EXPECT_DOUBLE_EQ(eq::adjusted_prev_close(10.0, 0.5, &two), 4.75);
  EXPECT_DOUBLE_EQ(eq::adjusted_prev_close(10.0, 0.0, static_cast<const double*>(nullptr)), 10.0);
  EXPECT_EQ(eq::share_of(2000.0, 10000.0), 0.2);
  EXPECT_EQ(eq::share_of(2000.0, 0.0), 0);
}

TEST(EquityBook, HighestProfitRateIgnoresNaN) {
  EXPECT_FALSE(eq::takes_max(0.2, 0.1));
  EXPECT_TRUE(eq::takes_max(0.2, 0.3));
  EXPECT_TRUE(eq::takes_max(0.2, 0.2));
  EXPECT_FALSE(eq::takes_max(0.2, kNaN));
  EXPECT_TRUE(eq::takes_max(kNaN, 0.1));  // a NaN restored from a state is replaced
}

TEST(EquityBook, WholeDaysRoundDown) {
  constexpr std::int64_t day = 86'400'000'000'000, hour = 3'600'000'000'000;
  EXPECT_EQ(eq::whole_days(day + 23 * hour), 1);
  EXPECT_EQ(eq::whole_days(3 * day - 60'000'000'000), 2);
  // Rounding is toward minus infinity; truncation would give 0 here.
  EXPECT_EQ(eq::whole_days(-hour), -1);
  EXPECT_EQ(eq::whole_days(0), 0);
}
