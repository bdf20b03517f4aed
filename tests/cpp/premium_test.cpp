#include "core/lots/premium.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace zx::lots;

namespace {
constexpr double no_price = std::numeric_limits<double>::quiet_NaN();
}  // namespace

// Long lots (0.5, 2) today and (0.8, 1) old, multiplier 100.
TEST(Premium, AverageHoldingPriceIsTheLotsMeanPrice) {
  const Side s{{{0.8, 1}}, {{0.5, 2}}};
  EXPECT_DOUBLE_EQ(avg_holding_price(value(s, 100), 100, quantity(s)), 0.6);
}

TEST(Premium, HoldingProfitBySide) {
  EXPECT_DOUBLE_EQ(holding_pnl(/*long_side=*/true, 1.25, 1.0, 2, 100), 50.0);
  EXPECT_DOUBLE_EQ(holding_pnl(/*long_side=*/false, 1.5, 2.0, 3, 100),
                   150.0);  // written options gain on a fall
  EXPECT_DOUBLE_EQ(holding_pnl(/*long_side=*/false, 2.5, 2.0, 3, 100), -150.0);
  // Without a price the figure is NaN, also for a side without holding.
  EXPECT_TRUE(std::isnan(holding_pnl(true, no_price, 0, 0, 100)));
}

TEST(Premium, MarketValuesAndMargin) {
  EXPECT_DOUBLE_EQ(market_value(2, 2.0, 100), 400.0);
  EXPECT_DOUBLE_EQ(net_market_value(2, 3, 2.0, 100), -200.0);
  EXPECT_TRUE(std::isnan(net_market_value(0, 0, no_price, 100)));
  EXPECT_DOUBLE_EQ(premium(5, 100, 0.20), 100.0);
}

TEST(Premium, RealtimeDailyProfitAddsBothSidesThenTheRealizedProfit) {
  // Long 2 at 0.30, short 2 at 0.50 (one bought back for a profit of 5), at 0.32.
  const DaySide buy{0.30, 2, 0.0}, sell{0.50, 2, 5.0};
  EXPECT_NEAR(realtime_daily_pnl(0.32, buy, sell, 100), 4.0 + 36.0 + 5.0, 1e-9);
  // Operands left to right, bit for bit.
  double expected = (0.32 - 0.30) * 2 * 100.0;
  expected += (0.50 - 0.32) * 2 * 100.0;
  expected += 0.0;
  expected += 5.0;
  EXPECT_EQ(realtime_daily_pnl(0.32, buy, sell, 100), expected);
}
