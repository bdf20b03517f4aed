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

std::vector<std::string> texts(const std::vector<window>& ws) {
  std::vector<std::string> out;
  for (const auto& w : ws) out.push_back(format_start(w.first_day) + "|" + format_end(w.last_day));
  return out;
}

}  // namespace

TEST(ResearchWindows, ReferenceDayAsStrptimeReadsIt) {
  EXPECT_EQ(parse_reference_day("20180315").day, day(2018, 3, 15));
  EXPECT_EQ(parse_reference_day("201812").day, day(2018, 1, 2));  // the regex backs off to month 1
  EXPECT_EQ(parse_reference_day("20180230").error, "day is out of range for month");
  EXPECT_EQ(parse_reference_day("2018-03-").error, "time data '2018-03-' does not match format '%Y%m%d'");
  EXPECT_EQ(parse_reference_day("20181305").error, "unconverted data remains: 5");
  EXPECT_EQ(parse_reference_day("00000101").error, "year 0 is out of range");
}

TEST(ResearchWindows, WeeksMonthsYears) {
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
  EXPECT_EQ((*y)[0].last_day - (*y)[0].first_day, 365);
  EXPECT_EQ(windows(span::week, day(2018, 3, 15), -3)->size(), 1u);
  EXPECT_FALSE(windows(span::year, day(1, 6, 1), 3));
}

TEST(ResearchRelabel, StepModeAndClosingRule) {
  const std::vector<std::int64_t> t = {at(2020, 1, 10, 9, 34), at(2020, 1, 10, 11, 29, 30),
                                       at(2020, 1, 10, 14, 59)};
  const auto moved = relabel(t.data(), t.size(), {0, 0}, false);
  EXPECT_EQ(moved, (std::vector<std::int64_t>{at(2020, 1, 10, 9, 35), at(2020, 1, 10, 11, 30),
                                              at(2020, 1, 10, 15, 0)}));
  EXPECT_TRUE(last_at_1459(t.data(), t.size()));
  EXPECT_EQ(relabel(t.data(), t.size(), {14, 30}, false).back(), t.back());  // hour 14 keeps it
  EXPECT_EQ(relabel(t.data(), t.size(), {23, 59}, false).back(), t.back());  // minute 59 keeps it
  const auto one = relabel(t.data(), t.size(), {0, 0}, true);
  EXPECT_EQ(one.size(), 4u);
  EXPECT_EQ(one.back(), at(2020, 1, 10, 15, 0));
  const std::vector<std::int64_t> night = {at(2020, 1, 10, 23, 59), at(2020, 1, 11, 0, 3)};
  EXPECT_EQ(relabel(night.data(), 2, {0, 0}, false).front(), at(2020, 1, 11, 0, 0));
}

TEST(ResearchRelabel, PadPositionsFindTheLatestBarAtOrBefore) {
  const std::vector<std::int64_t> t = {10, 20, 30, 40};
  EXPECT_EQ(pad_positions(t.data(), 4, {10, 25, 20, 45, 5}), (std::vector<std::int64_t>{0, 1, 1, 3, -1}));
  EXPECT_TRUE(strictly_ascending(t.data(), 4));
  const std::vector<std::int64_t> twice = {10, 10};
  EXPECT_FALSE(strictly_ascending(twice.data(), 2));
}

TEST(ResearchCandles, CutAndReduce) {
  const std::vector<std::int64_t> t = {1, 2, 3, 5, 8};
  const bar_range r = cut(t.data(), t.size(), 2, 5);
  EXPECT_EQ(r.first, 1u);
  EXPECT_EQ(r.last, 4u);
  EXPECT_TRUE(cut(t.data(), t.size(), 6, 7).empty());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> v = {1.0, nan, 4.0, 2.0, nan};
  const std::vector<bar_range> ranges = {{0, 4}, {4, 5}, {1, 2}};
  double out[3];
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
