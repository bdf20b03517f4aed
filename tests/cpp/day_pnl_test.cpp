#include "core/lots/day_pnl.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using zx::lots::settled_day_pnl;

namespace {
constexpr double no_price = std::numeric_limits<double>::quiet_NaN();
}

TEST(SettledDayPnl, AReportedFigureIsAddedAsItIs) {
  EXPECT_EQ(settled_day_pnl(42.5, 5, 0.34, 0.30, 2, 100, true), 42.5);
  EXPECT_EQ(settled_day_pnl(-3, 0, no_price, 0.30, 2, 100, false), -3);
}

TEST(SettledDayPnl, WithoutAPriceTheDayIsMeasuredAtTheRollPrice) {
  // Long lots at 0.30 rolled at 0.34, plus 5 realized.
  EXPECT_DOUBLE_EQ(settled_day_pnl(no_price, 5, 0.34, 0.30, 2, 100, true), 0.04 * 2 * 100 + 5);
  // Short lots gain when the price falls below their basis.
  EXPECT_DOUBLE_EQ(settled_day_pnl(no_price, 0, 0.34, 0.50, 2, 100, false), 0.16 * 2 * 100);
  // A side without holding adds its realized profit only.
  EXPECT_EQ(settled_day_pnl(no_price, 7, 0.34, 0, 0, 100, true), 7);
}

TEST(SettledDayPnl, LotsKeepingTheirPriceAddNoHoldingProfit) {
  EXPECT_EQ(settled_day_pnl(no_price, 5, no_price, 0.30, 2, 100, true), 5);
  EXPECT_EQ(settled_day_pnl(no_price, 0, no_price, 0, 0, 100, false), 0);
  // Nothing measurable at all adds nothing rather than NaN.
  EXPECT_EQ(settled_day_pnl(no_price, no_price, no_price, 0.30, 2, 100, true), 0);
}
