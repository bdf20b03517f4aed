/*
 * Pins the arithmetic of single fills and of decimal rounding down to the last bit, so most
 * comparisons are exact and a reordered multiplication shows up as a failure. Each fill result is
 * a plain value that the caller feeds into the next call.
 */
#include "core/market/fill_math.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/num/decimal_round.hpp"

using namespace zx::market;

TEST(FillMath, TwoFillsAverageTheirPrices) {
  auto t1 = apply_fill(0.0, 0.0, 0.0, 100.0, 10.0, 5.0, 0.0);
  EXPECT_EQ(t1.filled_quantity, 100.0);
  EXPECT_EQ(t1.avg_price, 10.0);
  // The price becomes (100 * 10 + 100 * 11) / 200 = 10.5 and the cost 5 + 5 + 1.1 = 11.1.
  auto t2 = apply_fill(t1.filled_quantity, t1.avg_price, t1.transaction_cost, 100.0, 11.0, 5.0, 1.1);
  EXPECT_EQ(t2.filled_quantity, 200.0);
  EXPECT_EQ(t2.avg_price, 10.5);
  EXPECT_DOUBLE_EQ(t2.transaction_cost, 11.1);
}

TEST(FillMath, FillChecks) {
  struct Case { double quantity, filled, q; fill_check want; };
  // With 60 of 100 filled, 41 more overfills. A negative quantity takes filled back: -50 on 50
  // reaches zero and is emptied, -10 leaves 40 and is ok.
  const Case cases[] = {
      {100, 0, 100, fill_check::ok},          {100, 40, 60, fill_check::ok},
      {100, 0, 150, fill_check::overfill},    {100, 60, 41, fill_check::overfill},
      {100, 0, 0, fill_check::zero_quantity}, {100, 50, 0, fill_check::zero_quantity},
      {100, 50, -50, fill_check::emptied},    {100, 50, -10, fill_check::ok},
  };
  for (const auto& c : cases) EXPECT_EQ(check_fill(c.quantity, c.filled, c.q), c.want) << c.filled << "+" << c.q;
}

TEST(FillMath, ProductsAreFormedLeftToRight) {
  // (q * p) * m differs from q * (p * m) in the last bit for these operands.
  const double q = 3, p = 0.1, m = 0.7;
  EXPECT_EQ(option_trade_value(q, p, m, -1.0), -((q * p) * m));
  EXPECT_EQ(futures_margin(2.0, 3490.0, 0.1), 698.0);
  EXPECT_EQ(trade_value(100.0, 9.5, -1.0), -950.0);
}

TEST(DecimalRound, TiesGoToEvenOnTheExactBinaryValue) {
  using zx::num::round_decimal;
  struct Case { double x; double want; };
  // 0.125 and 0.375 are exact ties; 2.675 is stored slightly below the tie, 33.335 slightly above.
  const Case cases[] = {
      {0.125, 0.12},    {0.375, 0.38},      {2.675, 2.67},  {-33.333, -33.33}, {33.335, 33.34},
      {1.005, 1.0},     {-0.001, -0.0},     {100.0, 100.0}, {1e300, 1e300},    {0.1 + 0.2, 0.3},
  };
  for (const auto& c : cases) EXPECT_EQ(round_decimal(c.x, 2), c.want) << c.x;
  // EXPECT_EQ holds 0.0 and -0.0 equal, so the sign needs its own check.
  EXPECT_TRUE(std::signbit(round_decimal(-0.001, 2)));
  EXPECT_EQ(round_decimal(2.5, 0), 2.0);
  EXPECT_EQ(round_decimal(3.5, 0), 4.0);
  EXPECT_TRUE(std::isnan(round_decimal(std::nan(""), 2)));
  EXPECT_EQ(round_decimal(-HUGE_VAL, 2), -HUGE_VAL);
}
