/*
 * Checks three searches over a list of trading days written as yyyymmdd text. last_trade_day gives
 * an optional index into the caller's list, while date_range and date_count give a half-open range
 * over a day line. The helper turns that range back into day texts through the line's source
 * index, so expectations read as dates. It looks texts up in the fixed list, so only walks over
 * that list may go through it; the shuffled case compares source indexes instead.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/almanac/day_walks.hpp"

using namespace zx::almanac;

namespace {

// Thu 2 .. Fri 10 January 2020, without the weekend.
const std::vector<std::string_view> days{"20200102", "20200103", "20200106", "20200107",
                                         "20200108", "20200109", "20200110"};

std::vector<std::string> texts(const walk_result& r) {
  std::vector<std::string> out;
  for (std::size_t i = r.range.begin; i < r.range.end; ++i) {
    // The marker for an added day has to be tested before the cast, since it is no position in the
    // list.
    const std::int64_t src = r.line.source(i);
    out.push_back(src == day_line::added ? "<added>" : std::string(days[static_cast<std::size_t>(src)]));
  }
  return out;
}

using list = std::vector<std::string>;

}  // namespace

TEST(DayWalks, LastTradeDay) {
  EXPECT_EQ(last_trade_day(days, "20200106"), 1);  // a trading day: the one before
  EXPECT_EQ(last_trade_day(days, "20200105"), 1);  // a Sunday: the Friday before
  EXPECT_EQ(last_trade_day(days, "20200102"), 0);  // the first: itself
  EXPECT_EQ(last_trade_day(days, "20191231"), 0);  // earlier: the first
  EXPECT_EQ(last_trade_day(days, "20300101"), 6);
  // An empty list has no day to fall back on, so the result is nullopt and not index 0.
  EXPECT_EQ(last_trade_day({}, "20200101"), std::nullopt);
}

TEST(DayWalks, DateRange) {
  // The parentheses round a list of several days keep the preprocessor from splitting it at its
  // commas into extra macro arguments.
  EXPECT_EQ(texts(date_range(days, "20200103", "20200107")), (list{"20200103", "20200106", "20200107"}));
  EXPECT_EQ(texts(date_range(days, "20200104", "20200105")), list{});  // a weekend
  EXPECT_EQ(texts(date_range(days, "20200104", "20200104")), list{});  // equal ends, not trading
  EXPECT_EQ(texts(date_range(days, "20200106", "20200106")), list{"20200106"});
  EXPECT_EQ(texts(date_range(days, "20200107", "20200103")), list{});  // end before start
  EXPECT_EQ(texts(date_range(days, "20200109", "20200103")), list{});
  EXPECT_EQ(texts(date_range(days, "20200105", "20200104")), list{});
  EXPECT_EQ(texts(date_range(days, "20191201", "20200103")), (list{"20200102", "20200103"}));
  EXPECT_EQ(texts(date_range(days, "20200109", "20300101")), (list{"20200109", "20200110"}));
  EXPECT_EQ(texts(date_range(days, "20200104", "20200106")), list{"20200106"});
}

TEST(DayWalks, DateCount) {
  EXPECT_EQ(texts(date_count(days, "20200106", 1)), list{"20200106"});
  EXPECT_EQ(texts(date_count(days, "20200106", -1)), list{"20200106"});
  EXPECT_EQ(texts(date_count(days, "20200105", 1)), list{"20200106"});
  EXPECT_EQ(texts(date_count(days, "20200105", -1)), list{"20200103"});
  EXPECT_EQ(texts(date_count(days, "20200106", 0)), list{});
  EXPECT_EQ(texts(date_count(days, "20200105", 0)), list{});
  // The start day counts as one of the five, and only two days lie before it, so the walk stops at
  // the first day with three.
  EXPECT_EQ(texts(date_count(days, "20200106", -5)), (list{"20200102", "20200103", "20200106"}));
  EXPECT_EQ(texts(date_count(days, "20200109", 5)), (list{"20200109", "20200110"}));
  EXPECT_EQ(texts(date_count(days, "20200105", 3)), (list{"20200106", "20200107", "20200108"}));
  // Extreme counts are cut to the list; adding them to a position unchecked would overflow.
  EXPECT_EQ(texts(date_count(days, "20200102", INT64_MAX)).size(), days.size());
  EXPECT_EQ(texts(date_count(days, "20200110", INT64_MIN)).size(), days.size());
}

TEST(DayWalks, UnsortedListIsSortedFirst) {
  const std::vector<std::string_view> shuffled{"20200107", "20200102", "20200106", "20200103"};
  // Positions refer to the list as passed: sorted, the day before "20200106" is second, but the
  // caller holds it at index 3.
  EXPECT_EQ(last_trade_day(shuffled, "20200106"), 3);  // "20200103"
  const walk_result r = date_range(shuffled, "20200103", "20200106");
  ASSERT_EQ(r.range.end - r.range.begin, 2u);
  EXPECT_EQ(r.line.source(r.range.begin), 3);
  EXPECT_EQ(r.line.source(r.range.begin + 1), 2);
}
