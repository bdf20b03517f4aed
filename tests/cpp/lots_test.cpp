/*
 * Tests the bookkeeping of open futures lots, where a side keeps yesterday's lots apart from those
 * opened today. Opening puts a lot at the front, and closing is first planned on a copy that holds
 * the remaining lots, the lots taken and the quantity left uncovered. The route decides which
 * group is used up first. At the end of the day roll folds everything into one old lot at the
 * settlement price.
 */
#include "core/lots/lots.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

using namespace zx::lots;

namespace {

// Long side: old lot (3500, 2) from yesterday's settlement; today 3 opened
// at 3510, then 1 at 3530 (newest first).
Side worked_example() { return Side{{{3500, 2}}, {{3530, 1}, {3510, 3}}}; }

// Stands for a settlement price that is not there; roll then falls back on the lots' own average.
constexpr double no_price = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(Lots, SumsAndValues) {
  const Side s = worked_example();
  EXPECT_EQ(quantity(s.old), 2);
  EXPECT_EQ(quantity(s.today), 4);
  EXPECT_EQ(quantity(s), 6);
  EXPECT_DOUBLE_EQ(value(s, 10), (3500 * 2 + 3530 + 3510 * 3) * 10.0);
  EXPECT_DOUBLE_EQ(value_at(s.today, 3520, 10), 3520 * 4 * 10.0);
  EXPECT_DOUBLE_EQ(average_price(s), (3500 * 2 + 3530 + 3510 * 3) / 6.0);
  EXPECT_EQ(average_price(Side{}), 0);
  EXPECT_EQ(value(Side{}, 10), 0);
}

TEST(Lots, OpenGoesToTheFrontAndMovesTheAverage) {
  Side s;
  EXPECT_EQ(average_open_price(0, 0, 3510, 3), 3510);  // first open: the fill price
  open(s, {3510, 3});
  open(s, {3530, 1});
  EXPECT_EQ(s.today, (Lots{{3530, 1}, {3510, 3}}));
  // (3505 * 4 + 3510 * 2) / 6 = 21040 / 6.
  EXPECT_DOUBLE_EQ(average_open_price(3505, 4, 3510, 2), 21040.0 / 6);
  // An open that leaves nothing held keeps the average instead of 0/0.
  EXPECT_EQ(average_open_price(3505, 0, 3510, 0), 3505);
}

TEST(Lots, RealizedProfitBySide) {
  // Buying closes a short side, so the gain is (3600 - 3580) * 2 * 10 = 400; selling turns the
  // sign round.
  EXPECT_EQ(realized_pnl(3600, 3580, /*buying=*/true, 2, 10), 400);   // short lots gain on a fall
  EXPECT_EQ(realized_pnl(3510, 3520, /*buying=*/false, 3, 10), 300);  // long lots gain on a rise
  EXPECT_EQ(realized_pnl(3530, 3520, /*buying=*/false, 1, 10), -100);
}

struct RouteCase {
  const char* name;
  Route route;
  double quantity;
  Side after;
  double realized;  // sold at 3520, multiplier 10
  double left;
};

// googletest finds this overload by argument type and uses it to print the parameter in place of
// its raw bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class CloseRoutes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(CloseRoutes, TakeLotsInTheirOrder) {
  const RouteCase& c = GetParam();
  const Side before = worked_example();
  const ClosePlan plan = plan_close(before, c.route, c.quantity);
  EXPECT_EQ(before, worked_example()) << "planning never changes its input";
  EXPECT_EQ(plan.after, c.after);
  EXPECT_DOUBLE_EQ(plan.realized(3520, false, 10), c.realized);
  EXPECT_EQ(plan.left, c.left);
  // Whatever a route cannot cover is reported in left, so nothing of the requested quantity is
  // lost.
  EXPECT_EQ(plan.closed + plan.left, c.quantity);
}

INSTANTIATE_TEST_SUITE_P(
    WorkedExample, CloseRoutes,
    ::testing::Values(
        // Today first: 3510 x3 (+300), 3530 x1 (-100), the old lot passed over whole.
        RouteCase{"today_first_4", Route::today_first, 4, {{{3500, 2}}, {}}, 200, 0},
        // Old first: 3500 x2 (+400), 2 of the 3510 lot (+200), its rest stays last.
        RouteCase{"old_first_4", Route::old_first, 4, {{}, {{3530, 1}, {3510, 1}}}, 600, 0},
        RouteCase{"today_only_4", Route::today_only, 4, {{{3500, 2}}, {}}, 200, 0},
        RouteCase{"today_first_6", Route::today_first, 6, {{}, {}}, 600, 0},
        RouteCase{"today_first_7", Route::today_first, 7, {{}, {}}, 600, 1},
        RouteCase{"old_first_7", Route::old_first, 7, {{}, {}}, 600, 1},
        RouteCase{"today_only_5", Route::today_only, 5, {{{3500, 2}}, {}}, 200, 1},
        RouteCase{"old_first_1", Route::old_first, 1, {{{3500, 1}}, {{3530, 1}, {3510, 3}}}, 200, 0},
        // A close of exactly the oldest today lot removes it; nothing goes back.
        RouteCase{"today_only_3", Route::today_only, 3, {{{3500, 2}}, {{3530, 1}}}, 300, 0},
        RouteCase{"today_first_0", Route::today_first, 0, worked_example(), 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The oldest lot of today is at the back and is taken first. What remains of it must stay at the
// back, or the next close would start with the 103 lot.
TEST(Lots, PartlyTakenLotIsTheNextTaken) {
  Side s{{}, {{103, 2}, {99, 3}}};
  s = plan_close(s, Route::today_only, 2).after;
  EXPECT_EQ(s.today, (Lots{{103, 2}, {99, 1}}));
  const ClosePlan next = plan_close(s, Route::today_only, 2);
  // taken lists lots in the order of closing: the last 99, then one of the 103 lot.
  EXPECT_EQ(next.taken, (Lots{{99, 1}, {103, 1}}));
  EXPECT_EQ(next.after.today, (Lots{{103, 1}}));
}

TEST(Lots, EmptyOldLotIsDroppedByRoutesThatReachIt) {
  // A flat side can carry an old lot of quantity 0, as roll leaves one behind.
  const Side s{{{3500, 0}}, {{3510, 1}}};
  for (Route r : {Route::today_first, Route::old_first}) {
    const ClosePlan p = plan_close(s, r, 0);
    EXPECT_TRUE(p.after.old.empty());
    EXPECT_EQ(p.after.today, s.today);
  }
  // This route does not look at the old lots, so even an empty one stays.
  EXPECT_EQ(plan_close(s, Route::today_only, 1).after.old, s.old);
  // A NaN price on a lot passed over realizes nothing.
  const ClosePlan p = plan_close(Side{{{no_price, 2}}, {{3510, 1}}}, Route::today_first, 1);
  EXPECT_EQ(p.realized(3520, false, 10), 100);
}

TEST(Lots, AvailableMatchesWhatAPlanCovers) {
  const Side s = worked_example();
  EXPECT_EQ(available(s, Route::today_only), 4);
  EXPECT_EQ(available(s, Route::today_first), 6);
  EXPECT_EQ(available(s, Route::old_first), 6);
  EXPECT_EQ(available(Side{}, Route::old_first), 0);
}

TEST(Lots, CloseTodayAmountCountsOldLotsFirst) {
  // Of 5 to close, 2 are met by old lots and 3 fall on today. With 7 old lots the result stops at
  // 0 instead of going to -2.
  EXPECT_EQ(close_today_amount(5, 2), 3);
  EXPECT_EQ(close_today_amount(5, 7), 0);
}

TEST(Lots, RollFoldsEverythingIntoOneOldLot) {
  Side s{{{101, 1}}, {{103, 2}, {99, 1}}};
  roll(s, 102);
  // The quantities 1 + 2 + 1 become one lot of 4, and their own prices give way to the settlement
  // price.
  EXPECT_EQ(s, (Side{{{102, 4}}, {}}));
  roll(s, 102);
  EXPECT_EQ(s, (Side{{{102, 4}}, {}})) << "a second roll changes nothing";
  Side flat;
  roll(flat, 102);
  // Even a side without lots ends up with one old lot, of quantity 0.
  EXPECT_EQ(flat, (Side{{{102, 0}}, {}}));
}

TEST(Lots, RollWithoutSettlementPriceKeepsTheLotsValue) {
  Side s{{{101, 1}}, {{103, 2}, {99, 1}}};
  const double before = value(s, 10);
  roll(s, no_price);
  ASSERT_EQ(s.old.size(), 1u);
  EXPECT_EQ(s.old[0].quantity, 4);
  // (101 * 1 + 103 * 2 + 99 * 1) / 4 = 101.5, the average that leaves the side's value unchanged.
  EXPECT_DOUBLE_EQ(s.old[0].price, 101.5);
  EXPECT_DOUBLE_EQ(value(s, 10), before);
  EXPECT_TRUE(s.today.empty());

  Side one{{{3500, 2}}, {}};
  roll(one, no_price);
  EXPECT_EQ(one.old, (Lots{{3500, 2}}));
  Side flat{{{3500, 0}}, {}};
  roll(flat, no_price);
  // With quantity 0 an average would be 0/0, so the existing price is kept; a side that never had
  // a lot gets price 0.
  EXPECT_EQ(flat.old, (Lots{{3500, 0}}));
  Side never;
  roll(never, no_price);
  EXPECT_EQ(never.old, (Lots{{0, 0}}));
}
