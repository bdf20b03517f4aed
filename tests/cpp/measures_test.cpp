/*
 * Checks the numeric kernels of zx::measures against hand-worked values and against slow reference
 * versions written out here. The small tests pin the edge cases: which inputs throw, which give
 * NaN or infinity, and which give a plain zero. The larger ones feed seeded pseudo-random series
 * both to a kernel and to its reference and mostly demand exact equality, so a kernel that merely
 * adds in another order fails. Generators are seeded inside their tests, so a failure repeats with
 * the same numbers.
 */
#include "core/measures/kernels.hpp"
#include "core/measures/sums.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <vector>

using namespace zx::measures;

namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

using vec = std::vector<double>;

}  // namespace

TEST(MeasureSeries, ReturnsAndDifferences) {
  // Each return is the change over the earlier value, (110 - 100) / 100 and (99 - 110) / 110. The
  // comparison is exact: 110 / 100 - 1 would give 0.10000000000000009 and fail.
  EXPECT_EQ(daily_returns(vec{100, 110, 99}), (vec{0.1, -0.1}));
  EXPECT_EQ(daily_diffs(vec{100, 110, 99}), (vec{10.0, -11.0}));
  EXPECT_TRUE(daily_returns(vec{5}).empty());
  EXPECT_TRUE(daily_diffs(vec{}).empty());
  // The zero is the divisor of the second return, so one such day fails the whole series instead
  // of yielding an infinite return. Negative zero counts as zero too.
  EXPECT_THROW(daily_returns(vec{100, 0, 5}), zero_division);
  EXPECT_THROW(daily_returns(vec{-0.0, 5}), zero_division);
  EXPECT_EQ(daily_diffs(vec{0, 5}), (vec{5.0}));
}

TEST(MeasureSeries, SubtractPairsEqualLengthsOnly) {
  EXPECT_EQ(subtract(vec{0.1, -0.1}, vec{0.05, -0.02}).size(), 2u);
  // A single element is never paired with every element of the other.
  EXPECT_THROW(subtract(vec{0.1}, vec{0.05, -0.02}), length_mismatch);
  EXPECT_THROW(subtract(vec{0.1, 0.2}, vec{}), length_mismatch);
}

TEST(MeasureStats, MeansAndDeviations) {
  EXPECT_TRUE(std::isnan(mean(vec{})));
  EXPECT_TRUE(std::isnan(population_std(vec{})));
  EXPECT_DOUBLE_EQ(population_std(vec{0.01, -0.01}), 0.01);
  EXPECT_EQ(population_std(vec{0.3}), 0.0);
  // The divisor is n - 1 and a year has 250 days: the squares sum to 0.02, 0.02 / 1 * 250 = 5, and
  // the result is the root of 5. A single value would leave a divisor of 0, hence the plain 0.0
  // for short input, where mean and population_std of nothing give NaN.
  EXPECT_DOUBLE_EQ(annual_volatility(vec{0.1, -0.1}), 2.2360679774997902);
  EXPECT_EQ(annual_volatility(vec{0.1}), 0.0);
  EXPECT_EQ(annual_volatility(vec{}), 0.0);
  EXPECT_NEAR(annual_volatility(vec{0.01, -1.0 / 101, 0.02}), 0.2406690860758448, 1e-15);
}

TEST(MeasureStats, Beta) {
  // The variance of the first series is the divisor: 0.01 / 0.005 = 2. Swapping the arguments
  // would give 0.5, and a flat first series, as below, gives NaN.
  EXPECT_DOUBLE_EQ(beta(vec{0.05, -0.05}, vec{0.1, -0.1}), 2.0);
  EXPECT_TRUE(std::isnan(beta(vec{0.05}, vec{0.1})));
  EXPECT_TRUE(std::isnan(beta(vec{}, vec{})));
  EXPECT_TRUE(std::isnan(beta(vec{0.01, 0.01}, vec{0.3, 0.1})));
  EXPECT_THROW(beta(vec{0.1, 0.2}, vec{0.1}), length_mismatch);
  // 13 / 7: the down-market days of the worked example.
  EXPECT_DOUBLE_EQ(beta(vec{0.0, -0.25, 0.125}, vec{0.0, -0.25, 0.5}), 13.0 / 7.0);
}

TEST(MeasureStats, DrawdownAndRange) {
  // Falls are measured from the running peak: 90 after 120 loses 0.25, while 117 after 130 loses
  // just 0.1.
  EXPECT_EQ(max_drawdown(vec{100, 120, 90, 130, 117}), 0.25);
  EXPECT_EQ(max_drawdown(vec{7}), 0.0);
  // A zero below a positive peak is a total loss of 1.0. A zero that is itself the peak, as in the
  // series starting with 0 below, has to throw, since the peak is the divisor.
  EXPECT_EQ(max_drawdown(vec{100, 0, 50}), 1.0);
  EXPECT_THROW(max_drawdown(vec{}), empty_series);
  EXPECT_THROW(max_drawdown(vec{0, 5, 10}), zero_division);
  EXPECT_TRUE(std::isnan(max_drawdown(vec{100, not_a_number, 90})));
  // The figure is highest over lowest minus one, 120 / 80 - 1 = 0.5. Division follows IEEE rules
  // here: a lowest value of 0 gives infinity, or NaN when the highest is 0 as well, and a negative
  // one gives 50 / -10 - 1 = -6.
  EXPECT_EQ(max_volatility(vec{100, 120, 80}), 0.5);
  EXPECT_EQ(max_volatility(vec{50, -10}), -6.0);
  EXPECT_EQ(max_volatility(vec{0, 5}), inf);
  EXPECT_TRUE(std::isnan(max_volatility(vec{0, 0})));
  EXPECT_EQ(max_volatility(vec{7}), 0.0);
  EXPECT_THROW(max_volatility(vec{}), empty_series);
}

TEST(MeasurePowers, NegativeBaseAndOverflow) {
  EXPECT_DOUBLE_EQ(power(1.1, 250.0, true), std::pow(1.1, 250.0));
  // A negative base has a real power just at whole exponents: 250 / 3 gives NaN, and the odd
  // exponent 125 keeps the minus sign.
  EXPECT_TRUE(std::isnan(power(-0.5, 250.0 / 3, true)));
  EXPECT_LT(power(-0.5, 125.0, true), 0.0);
  EXPECT_EQ(power(0.0, 2.5, true), 0.0);
  // The last argument chooses what overflow does: true throws, false lets the infinity through.
  // 1e10 to the 250th is 1e2500, far beyond the largest double.
  EXPECT_THROW(power(1e10, 250.0, true), power_overflow);
  EXPECT_EQ(power(1e10, 250.0, false), inf);
}

TEST(MeasureWins, SplitAndShares) {
  const vec r{0.02, 0.0, -0.01, not_a_number};
  // Zero belongs to the losses and NaN to neither side. The zero also enters the mean of the
  // losses: -0.01 / 2 = -0.005.
  EXPECT_EQ(count_wins(r), 1u);
  EXPECT_EQ(count_losses(r), 2u);
  EXPECT_DOUBLE_EQ(mean_of_losses(r), -0.005);
  EXPECT_DOUBLE_EQ(mean_of_wins(r), 0.02);
  EXPECT_TRUE(std::isnan(mean_of_wins(vec{-1.0})));
  EXPECT_EQ(sum_of_wins(vec{}), 0.0);
}

TEST(MeasureWins, TopShareTakesAtLeastOneAtMostAll) {
  auto gains = [](int m) {
    vec v;
    for (int i = 1; i <= m; ++i) v.push_back(i * 0.001);
    return v;
  };
  double share = 0.0;
  // 40 gains at 5 %: two; 20: one; 19: one.
  ASSERT_TRUE(top_share(gains(40), 0.05, share));
  // Shares are in percent: 0.079 of a total of 0.82 is about 9.63.
  EXPECT_DOUBLE_EQ(share, (0.040 + 0.039) * 100.0 / (0.001 * 40 * 41 / 2));
  ASSERT_TRUE(top_share(gains(20), 0.05, share));
  EXPECT_DOUBLE_EQ(share, 0.020 * 100.0 / (0.001 * 20 * 21 / 2));
  // 19 * 0.05 = 0.95 rounds down to 0 and is raised to 1. In the case after it, 7 * 1.5 = 10.5 is
  // cut to the 7 gains there are.
  ASSERT_TRUE(top_share(gains(19), 0.05, share));
  EXPECT_DOUBLE_EQ(share, 0.019 * 100.0 / (0.001 * 19 * 20 / 2));
  ASSERT_TRUE(top_share(gains(7), 1.5, share));
  EXPECT_NEAR(share, 100.0, 1e-12);
  // Percent 0: the single worst day of the loss side.
  ASSERT_TRUE(top_share(vec{-0.01, 0.02, -0.03, 0.0}, 0.0, share));
  EXPECT_DOUBLE_EQ(share, -0.03 * 100.0 / (-0.04));
  // False means that no share exists: the losses total zero here, and there are no gains to rank
  // in the next case.
  EXPECT_FALSE(top_share(vec{0.0, 0.0}, -0.05, share));
  EXPECT_FALSE(top_share(vec{-0.01}, 0.05, share));
}

// The sums the figures are made of, spelled out as numpy's pairwise sum:
// blocks of up to 8 in order, the halves of a longer run added.
double reference_sum(const double* x, std::size_t n) {
  // The cuts must fall where the kernels make them, since adding doubles is not associative. A run
  // of 20 becomes 10 and 10, then four blocks of 5; a run of 9 becomes 4 and 5.
  if (n <= 8) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += x[i];
    return s;
  }
  return reference_sum(x, n / 2) + reference_sum(x + n / 2, n - n / 2);
}

TEST(MeasureSums, SideBySideAsAloneAtEveryLength) {
  // Lengths around the block and tree boundaries, and long runs; values of
  // mixed magnitude and sign, so that any change of the order of additions
  // shows in the last bits.  A run of negative zeros sums to +0.0 (each block
  // starts from +0.0).
  std::uint64_t state = 99;
  vec x;
  for (int i = 0; i < 5000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 53 of 64 bits over 2^53 give a number in [0, 1) that a double holds exactly.
    const double u = static_cast<double>(state >> 11) / 9007199254740992.0;
    x.push_back((u - 0.5) * (i % 7 == 0 ? 1e8 : (i % 3 == 0 ? 1e-9 : 1.0)));
  }
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 700; ++n) lengths.push_back(n);
  for (std::size_t n : {255u, 256u, 257u, 1000u, 1249u, 1250u, 4099u, 5000u}) lengths.push_back(n);
  for (std::size_t n : lengths) {
    double three[3];
    // Three different series go through one call, and each must come out as if summed alone. The
    // type of k has to carry its value, because if constexpr needs it at compile time.
    zx::measures::pairwise_sums<3>(
        n,
        [&](std::size_t i, auto k) {
          if constexpr (k == 0) return x[i];
          if constexpr (k == 1) return x[i] * x[i];
          if constexpr (k == 2) return -x[n - 1 - i];
        },
        three);
    vec squares(n), reversed(n);
    for (std::size_t i = 0; i < n; ++i) {
      squares[i] = x[i] * x[i];
      reversed[i] = -x[n - 1 - i];
    }
    EXPECT_EQ(sum(values(x.data(), n)), reference_sum(x.data(), n)) << n;
    EXPECT_EQ(three[0], reference_sum(x.data(), n)) << n;
    EXPECT_EQ(three[1], reference_sum(squares.data(), n)) << n;
    EXPECT_EQ(three[2], reference_sum(reversed.data(), n)) << n;
    double two[2];
    zx::measures::pairwise_sums<2>(
        n, [&](std::size_t i, auto k) { return k == 0 ? x[n - 1 - i] * x[i] : -x[i]; }, two);
    vec products(n), negated(n);
    for (std::size_t i = 0; i < n; ++i) {
      products[i] = x[n - 1 - i] * x[i];
      negated[i] = -x[i];
    }
    EXPECT_EQ(two[0], reference_sum(products.data(), n)) << n;
    EXPECT_EQ(two[1], reference_sum(negated.data(), n)) << n;
    // series as the lanes of vectors
    using lanes2 = double __attribute__((vector_size(16)));
    // Here two series travel in one 16-byte vector of two doubles, so a single callback fills both
    // lanes.
    const lanes2 first = zx::measures::pairwise_lane_sums<lanes2>(
        n, [&](std::size_t i) { return lanes2{x[i], x[i] * x[i]}; });
    const lanes2 second = zx::measures::pairwise_lane_sums<lanes2>(
        n, [&](std::size_t i) { return lanes2{-x[n - 1 - i], x[n - 1 - i] * x[i]}; });
    EXPECT_EQ(first[0], reference_sum(x.data(), n)) << n;
    EXPECT_EQ(first[1], reference_sum(squares.data(), n)) << n;
    EXPECT_EQ(second[0], reference_sum(reversed.data(), n)) << n;
    EXPECT_EQ(second[1], reference_sum(products.data(), n)) << n;
  }
  const vec zeros(300, -0.0);
  // EXPECT_EQ takes -0.0 and +0.0 as equal, so the sign bit is tested directly.
  EXPECT_FALSE(std::signbit(sum(zeros)));
  using lanes2 = double __attribute__((vector_size(16)));
  const lanes2 zero_lanes = zx::measures::pairwise_lane_sums<lanes2>(300, [](std::size_t) { return lanes2{-0.0, -0.0}; });
  EXPECT_FALSE(std::signbit(zero_lanes[0]));
  EXPECT_FALSE(std::signbit(zero_lanes[1]));
}

TEST(MeasureWins, ManyGainsShareAsAComparisonSortOrdersThem) {
  // Gains of several magnitudes in no order; with many repeats of one value
  // (a crowded bucket) or few.
  for (int repeat : {7, 1000}) {
    vec returns;
    std::uint64_t state = 12345;
    for (int i = 0; i < 3000; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      const double u = static_cast<double>(state >> 11) / 9007199254740992.0;
      // A repeat of 7 plants 0.0125 at 429 of the 3000 places, a repeat of 1000 at just 3.
      returns.push_back(i % repeat == 0 ? 0.0125 : (u - 0.45) * (i % 3 == 0 ? 1e-6 : 0.05));
    }
    vec gains;
    for (double r : returns)
      if (r > 0.0) gains.push_back(r);
    std::sort(gains.begin(), gains.end(), [](double a, double b) { return a > b; });
    const std::size_t k = static_cast<std::size_t>(std::floor(static_cast<double>(gains.size()) * 0.05));
    // The top is added one by one from the largest down, while the total is pairwise. The kernel
    // has to add both in these orders to match to the last bit.
    double top = 0.0;
    for (std::size_t i = 0; i < k; ++i) top += gains[i];
    double share = 0.0;
    ASSERT_TRUE(top_share(returns, 0.05, share));
    EXPECT_EQ(share, (top * 100.0) / reference_sum(gains.data(), gains.size())) << repeat;
    // the mean over the same sums, bit for bit
    EXPECT_EQ(mean(returns), reference_sum(returns.data(), returns.size()) / 3000.0);
  }
}

TEST(MeasureCalendar, SpanDays) {
  std::vector<std::string_view> days{"20200106", "20200102", "20200103", "20200107"};
  // The count runs from the start up to but not including the end, over a list that need not be
  // sorted. From 20200102 to 20200107 it takes in 02, 03 and 06.
  EXPECT_EQ(span_days(days, "20200102", "20200103"), 1u);
  EXPECT_EQ(span_days(days, "20200102", "20200107"), 3u);
  // A start off the calendar counts itself and the days before the end.
  EXPECT_EQ(span_days(days, "20200104", "20200107"), 2u);
  EXPECT_EQ(span_days(days, "20200103", "20200103"), 0u);
  EXPECT_EQ(span_days(days, "20200107", "20200102"), 0u);
  // A repeated day counts twice; dates off the calendar on either side.
  std::vector<std::string_view> twice{"20200103", "20200102", "20200103", "20200106"};
  EXPECT_EQ(span_days(twice, "20200102", "20200106"), 3u);
  // The start counts once for itself, then 02 once and 03 twice, which makes 4.
  EXPECT_EQ(span_days(twice, "20200101", "20200104"), 4u);
  EXPECT_EQ(span_days(twice, "20200104", "20200108"), 2u);
  EXPECT_EQ(span_days(twice, "20200105", "20200105"), 0u);
  EXPECT_EQ(span_days({}, "20200101", "20200102"), 1u);
  // texts of other lengths order as text does among the dates
  std::vector<std::string_view> mixed{"2020010", "20200102", "202001031", "20200106", "2020011"};
  // As text, 202001031 falls between 20200103 and 20200106, so it is counted along with 20200102.
  EXPECT_EQ(span_days(mixed, "20200102", "20200106"), 2u);
  EXPECT_EQ(span_days(mixed, "2020010", "2020011"), 4u);
  EXPECT_EQ(span_days(mixed, "20200101", "202001031"), 2u);
}

TEST(MeasureRounding, FourDecimals) {
  EXPECT_EQ(round4(0.123456), 0.1235);
  // 0.03125 is exact in binary and a true tie, so it goes to the even digit. 2.00005 and -0.00005
  // merely look like ties: the nearest doubles lie slightly off them and round to their own side.
  EXPECT_EQ(round4(0.03125), 0.0312);
  EXPECT_EQ(round4(2.00005), 2.0);
  EXPECT_EQ(round4(-0.00005), -0.0001);
  EXPECT_EQ(round4(1e20), 1e20);
  EXPECT_EQ(round4(244.0), 244.0);
  const double z = round4(-0.00004);
  EXPECT_EQ(z, 0.0);
  EXPECT_TRUE(std::signbit(z));
}

TEST(MeasureRounding, AsPrintedAndReadBack) {
  // figures of every size, ties and near-ties among them
  std::uint64_t state = 99;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state;
  };
  std::vector<double> xs{0.03125, -0.03125, 0.00005,           -0.00005, 1.00015,
                         2.5e-5,  1e11,     99999999999.99995, 1e-320};
  for (int i = 0; i < 200000; ++i) {
    const double u = static_cast<double>(next() >> 11) / 9007199254740992.0 - 0.5;
    const int scale = static_cast<int>(next() % 30) - 15;
    xs.push_back(u * std::pow(10.0, scale));
    xs.push_back(std::round(u * 1e8) / 1e8 + 0.00005);  // near the ties of the fourth place
  }
  for (double x : xs) {
    char text[400];
    // The printed text read back serves as the reference. The largest inputs have about 14 digits
    // before the point, well inside the buffer.
    std::snprintf(text, sizeof text, "%.4f", x);
    const double want = std::strtod(text, nullptr);
    const double got = round4(x);
    ASSERT_EQ(std::signbit(got), std::signbit(want)) << text;
    ASSERT_EQ(got, want) << text;
  }
}

TEST(MeasureDivision, StrictAndIeee) {
  EXPECT_THROW(strict_div(1.0, 0.0), zero_division);
  EXPECT_THROW(strict_div(1.0, -0.0), zero_division);
  EXPECT_EQ(ieee_div(1.0, 0.0), inf);
  EXPECT_TRUE(std::isnan(ieee_div(0.0, 0.0)));
  // Both days fall 0.01 short of the second series: 0.0002 over 2 days, times 250, is 0.025. In
  // the next case the day above adds nothing but still counts in the divisor, so 0.0001 / 2 * 250
  // = 0.0125.
  EXPECT_DOUBLE_EQ(downside_risk(vec{-0.01, 0.0}, vec{0.0, 0.01}), std::sqrt(0.025));
  EXPECT_DOUBLE_EQ(downside_risk(vec{-0.01, 1.0 / 99}, vec{0.0, 0.0}), std::sqrt(0.0125));
  EXPECT_THROW(downside_risk(vec{}, vec{}), zero_division);
}

// The day-by-day definitions, one division at a time.
vec reference_returns(const vec& v) {
  vec out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    // Each value but the last is a divisor once, so a zero on the last day does not throw.
    if (v[i - 1] == 0.0) throw zero_division();
    out.push_back(((v[i] - v[i - 1]) * 1.0) / v[i - 1]);
  }
  return out;
}

// The series must not be empty, as v[0] is read unchecked. NaN needs its own flag: it compares
// false, so it does not raise a valid peak, and std::max keeps worst when d is NaN. A zero peak
// throws even if a NaN was seen before it.
double reference_drawdown(const vec& v) {
  double peak = v[0], worst = -inf;
  bool any_nan = false;
  for (double x : v) {
    if (x > peak) peak = x;
    const double d = 1.0 - strict_div(x * 1.0, peak);
    any_nan = any_nan || std::isnan(d);
    worst = std::max(worst, d);
  }
  return any_nan ? not_a_number : worst;
}

TEST(MeasureSeries, TwoDaysAtATimeAsOneByOne) {
  // Every length up to 40 (odd and even: the last day may be left alone),
  // with a zero, a NaN or a new peak at each place in turn.
  std::uint64_t state = 7;
  for (std::size_t n = 1; n <= 40; ++n) {
    vec base;
    for (std::size_t i = 0; i < n; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      base.push_back(100.0 * (1.0 + (static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5) * 0.1));
    }
    std::vector<vec> cases{base, vec(n, 5.0)};
    for (std::size_t at = 0; at < n; ++at)
      for (double odd : {0.0, -0.0, not_a_number, 1e6, -3.0}) {
        vec v = base;
        v[at] = odd;
        cases.push_back(v);
      }
    for (const vec& v : cases) {
      bool zero = false;
      vec want;
      try {
        want = reference_returns(v);
      } catch (const zero_division&) {
        zero = true;
      }
      if (zero) {
        EXPECT_THROW(daily_returns(v), zero_division) << n;
      } else {
        const vec got = daily_returns(v);
        // Has to stop on a size mismatch, since the loop below indexes want by the length of got.
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i)
          EXPECT_TRUE(got[i] == want[i] || (std::isnan(got[i]) && std::isnan(want[i]))) << n << " " << i;
      }
      bool zero_peak = false;
      double drawdown = 0.0;
      try {
        drawdown = reference_drawdown(v);
      } catch (const zero_division&) {
        zero_peak = true;
      }
      // Where a number is due its bits are compared, so a drawdown of -0.0 in place of +0.0 would
      // fail as well.
      if (zero_peak)
        EXPECT_THROW(max_drawdown(v), zero_division) << n;
      else if (std::isnan(drawdown))
        EXPECT_TRUE(std::isnan(max_drawdown(v))) << n;
      else
        EXPECT_EQ(std::bit_cast<std::uint64_t>(max_drawdown(v)), std::bit_cast<std::uint64_t>(drawdown)) << n;
    }
  }
}

TEST(MeasureWins, TopShareOfGainsOfEveryCountInTurn) {
  // The sort's working space is kept between calls: long, short and long
  // again (and far longer, whose room is then given back), each as a
  // comparison sort orders them.
  std::uint64_t state = 31;
  for (std::size_t n : {3000u, 64u, 65u, 700u, 600000u, 63u, 2999u, 128u, 1u}) {
    vec gains;
    for (std::size_t i = 0; i < n; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // The offset keeps the values above zero, so none drops out of the gains and n stays the
      // count to take 5 percent of.
      gains.push_back(1e-4 + static_cast<double>(state >> 11) / 9007199254740992.0 * 0.03);
    }
    // Copied before the call, because top_share_in_place reorders its argument; afterwards gains
    // itself must be in falling order.
    vec sorted = gains;
    std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return a > b; });
    // For a count of 1, 0.05 is floored to 0 and the lower bound of 1 applies; 64 gives 3 and
    // 600000 gives 30000.
    const std::size_t k = std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(static_cast<double>(n) * 0.05)));
    double top = 0.0;
    for (std::size_t i = 0; i < k; ++i) top += sorted[i];
    double share = 0.0;
    ASSERT_TRUE(top_share_in_place(gains, 0.05, share)) << n;
    EXPECT_EQ(gains, sorted) << n;
    EXPECT_EQ(share, (top * 100.0) / reference_sum(sorted.data(), n)) << n;
  }
}
