/*
 * Checks the arithmetic and the fallbacks by which incomplete market rows are filled in, using
 * small rows worked by hand. A row is a vector of count values addressed by slot; a test sets the
 * slots it needs and passes the vector to complete. The outputs are read by position: some are
 * checked for a computed number, others for the source and input slot they are taken from. Three
 * tests change their input and complete it again, so the order of the assignments matters.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/completion/decimal_limit.hpp"
#include "core/completion/rules.hpp"

using namespace zx::completion;

// Ties are decided on the decimal product: 10.35 * 1.1 is 11.385 and must give 11.39, even where
// the nearest binary value lies just below the tie. The comparison is exact, since a tolerance
// could hide such a slip.
TEST(DecimalLimit, RoundsHalfUpOnDecimalValues) {
  struct Case {
    double price, ratio, limit;
  };
  const Case cases[] = {{10.35, 0.1, 11.39}, {1.15, 0.1, 1.27},   {10.15, -0.1, 9.14},
                        {10.05, 0.1, 11.06}, {10.05, -0.1, 9.05}, {10.0, 0.2, 12.0},
                        {10.0, -0.3, 7.0},   {10.0, 0.05, 10.5},  {0.0, 0.1, 0.0}};
  for (const Case& c : cases)
    EXPECT_EQ(decimal_limit(c.price, c.ratio), c.limit) << c.price << " " << c.ratio;
  EXPECT_EQ(round_half_up_cents(10.125), 10.13);
  // Negative ties move away from zero, so the result is -2.68 and not -2.67.
  EXPECT_EQ(round_half_up_cents(-2.675), -2.68);
  EXPECT_TRUE(std::isnan(decimal_limit(NAN, 0.1)));
}

namespace {
value num(double x) { return {kind::number, x, false}; }
value none() { return {kind::none, 0, false}; }
}  // namespace

// The flags are weighed in order and the first that decides wins. A false first flag gives NaN
// whatever follows; then come 0.3, 0.2 and 0.05, and 0.1 is left when the other three are false.
TEST(StockRules, LimitRatioOrder) {
  using stock::limit_ratio;
  EXPECT_TRUE(std::isnan(limit_ratio({false, true, true, true})));
  EXPECT_EQ(limit_ratio({true, true, true, true}), 0.3);
  EXPECT_EQ(limit_ratio({true, false, true, true}), 0.2);
  EXPECT_EQ(limit_ratio({true, false, false, true}), 0.05);
  EXPECT_EQ(limit_ratio({true, false, false, false}), 0.1);
}

TEST(StockRules, WorkedRowAndCarryOver) {
  using namespace stock;
  std::vector<value> in(count);
  in[l_close] = num(10.5);
  in[l_high] = num(10.6);
  in[l_low] = num(10.2);
  in[l_volume] = num(20);
  in[l_turnover] = num(210);
  in[p_close] = num(10.4);
  in[p_volume] = num(10);
  in[p_turnover_rate] = num(0.5);
  in[s_close] = num(10.0);
  in[s_is_paused] = num(1.0);
  const auto out = complete(in, {false, false, 0.1});
  EXPECT_EQ(out[0].num, 11.0);
  EXPECT_EQ(out[1].num, 9.0);
  EXPECT_EQ(out[3].source, field::copied);
  EXPECT_EQ(out[3].slot, p_close);
  EXPECT_EQ(out[4].num, 0.0);
  EXPECT_DOUBLE_EQ(out[6].num, 10.5);
  EXPECT_NEAR(out[7].num, 5.0, 1e-9);
  // The previous rate is scaled by the change in volume: 0.5 * 20 / 10 = 1.
  EXPECT_DOUBLE_EQ(out[8].num, 1.0);
  // The day's range is taken against the previous close: (10.6 - 10.2) / 10.4 * 100.
  EXPECT_NEAR(out[9].num, 3.846153846, 1e-6);

  in[l_volume] = num(0);  // no trade: averages carry over, the stored pause flag stands
  in[p_volume] = num(0);
  const auto idle = complete(in, {false, false, 0.1});
  EXPECT_EQ(idle[4].source, field::float_of);
  EXPECT_EQ(idle[6].source, field::whole);  // avg_price: neither P nor S has one
  EXPECT_EQ(idle[8].slot, p_turnover_rate);

  // The volume is still 0 here, so the stored flag is needed and its absence is an error.
  in[s_is_paused] = none();
  EXPECT_THROW(complete(in, {false, false, 0.1}), completion_error);
}

TEST(StockRules, ExRightsDayStartsFromThePreviousClose) {
  using namespace stock;
  std::vector<value> in(count);
  in[l_close] = num(9.9);
  in[s_close] = num(10.25);
  in[f_prev_close] = num(10.13);
  in[s_is_paused] = num(0);
  const auto daily = complete(in, {true, true, 0.1});
  EXPECT_EQ(daily[0].num, 11.14);  // 10.13 * 1.1 = 11.143
  EXPECT_EQ(daily[3].slot, f_prev_close);
  EXPECT_NEAR(daily[7].num, (9.9 / 10.13 - 1) * 100, 1e-12);
  const auto minute = complete(in, {false, true, 0.1});
  EXPECT_EQ(minute[0].num, 11.28);  // the stored close in minute mode
}

TEST(FuturesRules, WorkedRow) {
  using namespace futures;
  std::vector<value> in(count);
  in[l_close] = num(350);
  in[l_high] = num(352);
  in[l_low] = num(347);
  in[l_open_interest] = num(850);
  in[s_close] = num(349);
  in[s_settle] = num(348);
  in[s_open_interest] = num(800);
  in[s_buy_margin] = num(0.1);
  const auto out = complete(in);
  EXPECT_EQ(out[0].num, 2);
  EXPECT_EQ(out[1].num, 2);
  // The base is the stored settle, not the close: (352 - 347) / 348 * 100.
  EXPECT_NEAR(out[2].num, 1.4368, 1e-4);
  EXPECT_TRUE(std::isnan(out[3].num) && std::isnan(out[4].num));
  EXPECT_EQ(out[5].slot, l_close);
  EXPECT_EQ(out[8].slot, s_buy_margin);
  EXPECT_EQ(out[9].source, field::whole);
  EXPECT_NEAR(out[19].num, 0.5747, 1e-4);
  EXPECT_EQ(out[21].num, 50);
  in[l_high] = none();
  EXPECT_THROW(complete(in), completion_error);
}

TEST(OptionRules, WorkedRowAndMissingSettle) {
  using namespace option;
  std::vector<value> in(count);
  in[l_close] = num(0.25);
  in[l_volume] = num(4);
  in[l_turnover] = num(10000);
  in[l_trade_date] = {kind::other, 0, true};
  in[s_close] = num(0.21);
  in[s_settle] = num(0.20);
  auto out = complete(in);
  EXPECT_NEAR(out[4].num, 0.05, 1e-12);
  EXPECT_NEAR(out[5].num, 25.0, 1e-9);
  EXPECT_DOUBLE_EQ(out[7].num, 0.25);
  // Without a settle the stored close becomes the base: 0.25 - 0.21 = 0.04.
  in[s_settle] = {};
  out = complete(in);
  EXPECT_NEAR(out[4].num, 0.04, 1e-12);
  EXPECT_NEAR(out[5].num, (0.25 / 0.21 - 1) * 100, 1e-9);
}
