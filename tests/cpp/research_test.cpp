/*
 * Checks the research helpers on fixed calendar and bar data: building day windows, relabelling
 * bar times, cutting bar ranges and reducing them to one value. Times are int64 counts, which
 * `day` gives in days and `at` in nanoseconds. Where a helper has a faster path, as with
 * `cut_near` and the extremes in `reduce_double`, the expected result comes from a plainer routine
 * run on pseudo-random input. Those generators start from fixed seeds, so a failure repeats on the
 * next run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/research/candles.hpp"
#include "core/research/relabel.hpp"
#include "core/research/windows.hpp"
#include "core/time/civil.hpp"

using namespace zx::research;
namespace civil = zx::civil;

namespace {

std::int64_t day(int y, unsigned m, unsigned d) { return civil::days_from_civil(y, m, d); }

std::int64_t at(int y, unsigned m, unsigned d, unsigned hh, unsigned mm, unsigned ss = 0) {
  return civil::to_ns({y, m, d, hh, mm, ss, 0});
}

// Joins both ends of each window into one string, so a single comparison checks the order, the
// count and the bounds, including the 23:59:59 that `format_end` puts on the last day.
std::vector<std::string> texts(const std::vector<window>& ws) {
  std::vector<std::string> out;
  for (const auto& w : ws) out.push_back(format_start(w.first_day) + "|" + format_end(w.last_day));
  return out;
}

}  // namespace

TEST(ResearchWindows, ReferenceDayAsStrptimeReadsIt) {
  // The errors carry the wording of Python's strptime, so a change to the text fails here too.
  EXPECT_EQ(parse_reference_day("20180315").day, day(2018, 3, 15));
  EXPECT_EQ(parse_reference_day("201812").day, day(2018, 1, 2));  // the regex backs off to month 1
  EXPECT_EQ(parse_reference_day("20180230").error, "day is out of range for month");
  EXPECT_EQ(parse_reference_day("2018-03-").error, "time data '2018-03-' does not match format '%Y%m%d'");
  // Month 13 does not exist, so the month is read as 1 and the day as 30, which leaves the final 5
  // over.
  EXPECT_EQ(parse_reference_day("20181305").error, "unconverted data remains: 5");
  EXPECT_EQ(parse_reference_day("00000101").error, "year 0 is out of range");
}

TEST(ResearchWindows, WeeksMonthsYears) {
  // 15 March 2018 is a Thursday. Weeks begin on Monday, the windows come oldest first, and the
  // last one stops at the reference day instead of running on to Sunday.
  auto w = windows(span::week, day(2018, 3, 15), 3);
  ASSERT_TRUE(w);
  EXPECT_EQ(texts(*w), (std::vector<std::string>{"2018-02-26 00:00:00|2018-03-04 23:59:59",
                                                 "2018-03-05 00:00:00|2018-03-11 23:59:59",
                                                 "2018-03-12 00:00:00|2018-03-15 23:59:59"}));
  auto m = windows(span::month, day(2018, 1, 15), 3);
  EXPECT_EQ(texts(*m), (std::vector<std::string>{"2017-11-01 00:00:00|2017-11-30 23:59:59",
                                                 "2017-12-01 00:00:00|2017-12-31 23:59:59",
                                                 "2018-01-01 00:00:00|2018-01-15 23:59:59"}));
  // February has 29 days only in a Gregorian leap year.
  EXPECT_EQ(texts(*windows(span::month, day(2100, 3, 1), 2)).front(),
            "2100-02-01 00:00:00|2100-02-28 23:59:59");
  EXPECT_EQ(texts(*windows(span::month, day(2000, 3, 1), 2)).front(),
            "2000-02-01 00:00:00|2000-02-29 23:59:59");
  auto y = windows(span::year, day(2018, 1, 1), 3);
  EXPECT_EQ(y->size(), 3u);
  // The oldest of the three years is 2016, a leap year; its first and last day lie 365 apart
  // because both belong to the window.
  EXPECT_EQ((*y)[0].last_day - (*y)[0].first_day, 365);
  // A negative count still yields the window that holds the reference day.
  EXPECT_EQ(windows(span::week, day(2018, 3, 15), -3)->size(), 1u);
  // Three years back from year 1 would begin before year 1, so there is no result at all, not a
  // shortened list.
  EXPECT_FALSE(windows(span::year, day(1, 6, 1), 3));
}

TEST(ResearchRelabel, StepModeAndClosingRule) {
  const std::vector<std::int64_t> t = {at(2020, 1, 10, 9, 34), at(2020, 1, 10, 11, 29, 30),
                                       at(2020, 1, 10, 14, 59)};
  // Each label moves to the next full minute and drops its seconds, so 11:29:30 becomes 11:30:00.
  const auto moved = relabel(t.data(), t.size(), {0, 0}, false);
  EXPECT_EQ(moved, (std::vector<std::int64_t>{at(2020, 1, 10, 9, 35), at(2020, 1, 10, 11, 30),
                                              at(2020, 1, 10, 15, 0)}));
  EXPECT_TRUE(last_at_1459(t.data(), t.size()));
  // The pair is a clock time as hour and minute. An hour of 14 or a minute of 59 leaves the final
  // 14:59 label unmoved, while {0, 0} above turned it into 15:00.
  EXPECT_EQ(relabel(t.data(), t.size(), {14, 30}, false).back(), t.back());  // hour 14 keeps it
  EXPECT_EQ(relabel(t.data(), t.size(), {23, 59}, false).back(), t.back());  // minute 59 keeps it
  const auto one = relabel(t.data(), t.size(), {0, 0}, true);
  // With the last argument true, three bars give four labels, so callers can't assume that input
  // and output have the same length.
  EXPECT_EQ(one.size(), 4u);
  EXPECT_EQ(one.back(), at(2020, 1, 10, 15, 0));
  const std::vector<std::int64_t> night = {at(2020, 1, 10, 23, 59), at(2020, 1, 11, 0, 3)};
  // Moving 23:59 on by a minute has to carry into the next date.
  EXPECT_EQ(relabel(night.data(), 2, {0, 0}, false).front(), at(2020, 1, 11, 0, 0));
}

TEST(ResearchRelabel, PadPositionsFindTheLatestBarAtOrBefore) {
  const std::vector<std::int64_t> t = {10, 20, 30, 40};
  // Positions count from 0: 25 falls between 20 and 30 and gives 1, 45 is past the end and gives
  // the last bar, and 5 precedes the first bar and gives -1. The queries need not be sorted.
  EXPECT_EQ(pad_positions(t.data(), 4, {10, 25, 20, 45, 5}), (std::vector<std::int64_t>{0, 1, 1, 3, -1}));
  EXPECT_TRUE(strictly_ascending(t.data(), 4));
  const std::vector<std::int64_t> twice = {10, 10};
  EXPECT_FALSE(strictly_ascending(twice.data(), 2));
}

TEST(ResearchCandles, CutAndReduce) {
  const std::vector<std::int64_t> t = {1, 2, 3, 5, 8};
  // Both time bounds are inclusive, but the range returned is half-open: the times 2, 3 and 5 sit
  // at indexes 1 to 3, so `last` is 4.
  const bar_range r = cut(t.data(), t.size(), 2, 5);
  EXPECT_EQ(r.first, 1u);
  EXPECT_EQ(r.last, 4u);
  EXPECT_TRUE(cut(t.data(), t.size(), 6, 7).empty());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> v = {1.0, nan, 4.0, 2.0, nan};
  const std::vector<bar_range> ranges = {{0, 4}, {4, 5}, {1, 2}};
  double out[3];
  // The 1 is the stride between values. The first range adds 1 + 4 + 2 and passes over the NaN.
  reduce_double(reduce::sum, v.data(), 1, ranges, out);
  EXPECT_EQ(out[0], 7.0);
  EXPECT_EQ(out[1], 0.0);  // all missing sums to 0
  reduce_double(reduce::max, v.data(), 1, ranges, out);
  EXPECT_EQ(out[0], 4.0);
  EXPECT_TRUE(std::isnan(out[1]));
  reduce_double(reduce::first, v.data(), 1, ranges, out);
  EXPECT_TRUE(std::isnan(out[2]));  // first and last keep NaN
  const std::vector<std::int64_t> iv = {3, 9, 1};
  std::int64_t iout[1];
  reduce_int64(reduce::min, iv.data(), 1, {{0, 3}}, iout);
  EXPECT_EQ(iout[0], 1);
}

namespace {

// The kernels as they read before: one value kept, compared in order.
double extreme_in_order(const std::vector<double>& v, std::size_t stride, bar_range r, bool more) {
  // NaN stands for "nothing found yet", so an empty or all-missing range returns it. The
  // comparison is strict, so among equal values the earliest stays; this decides whether 0.0 or
  // -0.0 is returned.
  double best = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t i = r.first; i < r.last; ++i) {
    const double x = v[i * stride];
    if (!std::isnan(x) && (std::isnan(best) || (more ? x > best : x < best))) best = x;
  }
  return best;
}

// Plain equality would reject two NaNs and accept 0.0 for -0.0; both cases matter to the extremes
// test below.
bool same_double(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

}  // namespace

TEST(ResearchCandles, ExtremesAsInOrderWithNaNZerosAndInfinities) {
  // Values drawn from a few that tie and skip: the lanes of long ranges and
  // the single lane of short ones give what one compare in order gives,
  // signed zeros and infinities included.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double pool[] = {nan, 0.0, -0.0, 1.5, -2.0, inf, -inf, 1.5, nan};
  unsigned seed = 7;
  // The comma operator updates the seed before it is read, and unsigned overflow wraps by
  // definition, so the sequence is the same on each run.
  auto next = [&]() { return seed = seed * 1103515245u + 12345u, (seed >> 16) % 9; };
  for (std::size_t stride : {1u, 3u}) {
    std::vector<double> v(400 * stride);
    for (double& x : v) x = pool[next()];
    std::vector<bar_range> ranges;
    // Lengths 0 to 40 cover the empty range and both short and long ones, and starts 37 apart vary
    // where each begins in the data.
    for (std::size_t len = 0; len <= 40; ++len)
      for (std::size_t first = 0; first + len <= 400; first += 37) ranges.push_back({first, first + len});
    std::vector<double> out(ranges.size());
    for (bool more : {true, false}) {
      reduce_double(more ? reduce::max : reduce::min, v.data(), static_cast<std::ptrdiff_t>(stride), ranges,
                    out.data());
      for (std::size_t k = 0; k < ranges.size(); ++k)
        ASSERT_TRUE(same_double(out[k], extreme_in_order(v, stride, ranges[k], more)))
            << "stride " << stride << " range " << ranges[k].first << "-" << ranges[k].last << " max "
            << more;
    }
  }
}

TEST(ResearchCandles, CutNearIsCutFromAnyHint) {
  unsigned seed = 11;
  auto next = [&](unsigned n) { return seed = seed * 1103515245u + 12345u, (seed >> 16) % n; };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::int64_t> t(next(60));
    std::int64_t v = -5;
    for (auto& x : t) x = v += next(4);  // ascending, with repeats
    const std::size_t n = t.size();
    for (int k = 0; k < 50; ++k) {
      const std::int64_t from = static_cast<std::int64_t>(next(140)) - 10;
      const std::int64_t to = from + static_cast<std::int64_t>(next(30)) - 5;  // sometimes before `from`
      const bar_range want = cut(t.data(), n, from, to);
      // The hint can reach n + 4, past the end of the data, and `t` may be empty. Neither may
      // change the result, because a hint is only a place to start searching.
      const bar_range got = cut_near(t.data(), n, from, to, next(static_cast<unsigned>(n) + 5));
      ASSERT_EQ(got.first, want.first);
      ASSERT_EQ(got.last, want.last);
    }
  }
}

TEST(ResearchCandles, AscendingAndWindowBounds) {
  const std::vector<std::int64_t> up = {1, 1, 2, 3, 5, 8, 8, 9, 10};
  EXPECT_TRUE(ascending(up.data(), up.size()));
  // Breaks the order at one neighbouring pair at a time, so a scan that misses a pair, for
  // instance where two blocks meet, fails at that index.
  for (std::size_t i = 1; i < up.size(); ++i) {
    std::vector<std::int64_t> down = up;
    down[i] = down[i - 1] - 1;
    EXPECT_FALSE(ascending(down.data(), down.size())) << i;
  }
  EXPECT_TRUE(ascending(up.data(), 0));
  EXPECT_EQ(window_bound_ns("2020-01-06 00:00:00"), day(2020, 1, 6) * civil::ns_per_day);
  // One second before the epoch must come out as a negative count.
  EXPECT_EQ(window_bound_ns("1969-12-31 23:59:59"), -civil::ns_per_second);
  EXPECT_EQ(window_bound_ns("2020-02-29 23:59:59"), at(2020, 2, 29, 23, 59, 59));
  // The last two strings have the expected 19 characters but misplaced separators, so checking the
  // length is not enough. The years 1677 and 2262 are refused even for dates that int64
  // nanoseconds could hold.
  for (const char* other : {"2020-02-30 00:00:00", "2019-02-29 00:00:00", "2020-01-06", "2020-01-06T00:00:00",
                            "2020-01-06 24:00:00", "2020-01-06 00:60:00", "1677-12-31 00:00:00",
                            "2262-01-01 00:00:00", "2020-1-06 00:00:000", " 2020-01-06 00:00:0"})
    EXPECT_FALSE(window_bound_ns(other).has_value()) << other;
}
