#include "core/equity/book.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using zx::equity::number;
namespace eq = zx::equity;

namespace {

number W(std::int64_t v) { return number::whole(v); }
number R(double v) { return number::real(v); }

}  // namespace

TEST(EquityNumber, KeepsWholeNumbersWholeAsTheRuntimeDoes) {
  EXPECT_TRUE((W(2) + W(3)).is_whole());
  EXPECT_TRUE((W(2) * W(-3)).is_whole());
  EXPECT_FALSE((W(2) * R(1.5)).is_whole());
  EXPECT_FALSE((W(6) / W(3)).is_whole());  // true division is always real
  EXPECT_DOUBLE_EQ((W(6) / W(4)).real_value(), 1.5);
  EXPECT_THROW(W(1) / W(0), eq::division_by_zero);
  EXPECT_THROW(R(1) / R(0.0), eq::division_by_zero);
  EXPECT_THROW(W(std::numeric_limits<std::int64_t>::max()) + W(1), std::overflow_error);
  EXPECT_TRUE(abs(W(-4)).is_whole());
  EXPECT_EQ(abs(W(-4)).whole_value(), 4);
  EXPECT_FALSE(number::nan() > W(0));
  EXPECT_FALSE(W(0) > number::nan());
}

TEST(EquityNumber, RoundsHalvesToEven) {
  const std::pair<double, std::int64_t> cases[] = {{154.5, 154}, {151.5, 152}, {2.5, 2}, {-2.5, -2},
                                                   {-0.5, 0},    {0.49, 0},    {7.51, 8}, {-7.6, -8}};
  for (auto [in, out] : cases) {
    number r = R(in).round_half_even();
    EXPECT_TRUE(r.is_whole());
    EXPECT_EQ(r.whole_value(), out) << in;
  }
  EXPECT_THROW(number::nan().round_half_even(), std::domain_error);
  EXPECT_THROW(R(INFINITY).round_half_even(), std::overflow_error);
}

TEST(EquityBook, BooksBuysAndSellsWithFeesInTheAverage) {
  eq::holding h{W(0), W(0), W(0), W(0), W(0)};
  h = eq::book(h, {true, W(100), R(10.0), R(5.0), true});
  EXPECT_EQ(h.quantity.whole_value(), 100);
  EXPECT_DOUBLE_EQ(h.avg_price.real_value(), 10.05);
  EXPECT_DOUBLE_EQ(h.transaction_cost.real_value(), 5.0);
  EXPECT_EQ(h.non_closable.whole_value(), 100);

  h = eq::book(h, {true, W(100), R(11.0), R(5.5), false});  // unlocked buy: lock unchanged
  EXPECT_DOUBLE_EQ(h.avg_price.real_value(), 10.5525);
  EXPECT_EQ(h.non_closable.whole_value(), 100);

  h = eq::book(h, {false, W(50), R(12.0), R(10.0), false});
  EXPECT_EQ(h.quantity.whole_value(), 150);
  EXPECT_NEAR(h.avg_price.real_value(), 10.5525 + 10.0 / 150, 1e-12);
  EXPECT_EQ(h.frozen.whole_value(), -50);  // released whether frozen or not
  EXPECT_DOUBLE_EQ(h.transaction_cost.real_value(), 20.5);

  h = eq::book(h, {false, W(150), R(12.0), R(3.0), false});
  EXPECT_TRUE(h.quantity.is_whole() && h.quantity.is_zero());
  EXPECT_TRUE(h.avg_price.is_whole() && h.avg_price.is_zero());
  EXPECT_EQ(h.frozen.whole_value(), -200);
}

TEST(EquityBook, RefusesABuyThatLeavesNoShares) {
  eq::holding h{W(0), W(0), W(0), W(0), W(0)};
  EXPECT_THROW(eq::book(h, {true, W(0), R(10.0), R(1.0), true}), std::invalid_argument);
}

TEST(EquityBook, SplitsRoundOnlyTheHolding) {
  eq::holding h{W(103), R(15.0), W(1), W(100), R(2.0)};
  eq::split_result r = eq::split(h, R(15.0), R(1.5));
  EXPECT_EQ(r.h.quantity.whole_value(), 154);
  EXPECT_TRUE(r.h.quantity.is_whole());
  EXPECT_DOUBLE_EQ(r.h.frozen.real_value(), 150.0);
  EXPECT_DOUBLE_EQ(r.h.non_closable.real_value(), 1.5);
  EXPECT_DOUBLE_EQ(r.h.avg_price.real_value(), 10.0);
  EXPECT_DOUBLE_EQ(r.last_price.real_value(), 10.0);
  EXPECT_DOUBLE_EQ(r.h.transaction_cost.real_value(), 2.0);

  r = eq::split({W(100), R(8.0), W(0), W(20), W(0)}, number::nan(), W(2));
  EXPECT_TRUE(r.h.quantity.is_whole() && r.h.frozen.is_whole());
  EXPECT_EQ(r.h.quantity.whole_value(), 200);
  EXPECT_TRUE(r.last_price.is_nan());
  EXPECT_THROW(eq::split(h, R(15.0), W(0)), std::invalid_argument);
}

TEST(EquityBook, FiguresAndTheirGuards) {
  EXPECT_EQ(eq::sellable(W(1300), W(300), W(1500)).whole_value(), -500);
  EXPECT_TRUE(eq::guard_invalid(R(INFINITY)).is_whole());
  EXPECT_TRUE(eq::pnl(W(100), number::nan(), R(10.0)).is_zero());
  EXPECT_NEAR(eq::pnl(W(100), R(11.0), R(10.05)).real_value(), 95.0, 1e-9);
  EXPECT_DOUBLE_EQ(eq::cost(R(10.05), W(100)).real_value(), 1005.0);
  EXPECT_TRUE(eq::profit_rate(W(100), W(0)).is_whole());
  EXPECT_DOUBLE_EQ(eq::profit_rate(W(100), W(1000)).real_value(), 0.1);
  EXPECT_NEAR(eq::draw_down(R(0.1), R(0.2)).real_value(), 1.0 / 12.0, 1e-12);
  EXPECT_DOUBLE_EQ(eq::draw_down(R(0.2), R(0.2)).real_value(), 0.0);
  EXPECT_TRUE(eq::draw_down(R(0.1), W(-1)).is_nan());
  EXPECT_DOUBLE_EQ(eq::markup(W(11), R(10.0)).real_value(), 0.1);
  EXPECT_TRUE(eq::markup(W(11), W(0)).is_nan());
  EXPECT_DOUBLE_EQ(eq::adjusted_prev_close(R(10.0), R(0.5), W(2)).real_value(), 4.75);
  EXPECT_DOUBLE_EQ(eq::adjusted_prev_close(R(10.0), W(0), std::nullopt).real_value(), 10.0);
  EXPECT_TRUE(eq::share_of(R(5.0), W(0)).is_whole());
}

TEST(EquityBook, HighestProfitRateIgnoresNaN) {
  EXPECT_FALSE(eq::takes_max(R(0.2), R(0.1)));
  EXPECT_TRUE(eq::takes_max(R(0.2), R(0.3)));
  EXPECT_TRUE(eq::takes_max(R(0.2), R(0.2)));
  EXPECT_FALSE(eq::takes_max(R(0.2), number::nan()));
  EXPECT_TRUE(eq::takes_max(number::nan(), R(0.1)));  // a NaN restored from a state is replaced
}

TEST(EquityBook, WholeDaysRoundDown) {
  constexpr std::int64_t day = 86'400'000'000'000, hour = 3'600'000'000'000;
  EXPECT_EQ(eq::whole_days(day + 23 * hour), 1);
  EXPECT_EQ(eq::whole_days(3 * day - 60'000'000'000), 2);
  EXPECT_EQ(eq::whole_days(-hour), -1);
  EXPECT_EQ(eq::whole_days(0), 0);
}
