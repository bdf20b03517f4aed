/*
 * Pins the index arithmetic of searches over ascending dividers, held as integers or doubles. The
 * searches read through a strided view that does not own its data, and answer with a status and an
 * index. Tables of value and expected index cover ties, values outside the dividers, empty input
 * and NaN. Several tables run over both element types, which must agree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/almanac/dividers.hpp"

using namespace zx::almanac;

namespace {

template <typename T>
strided<T> over(const std::vector<T>& v) {
  // The view holds the vector's own pointer with a stride in bytes, so the vector must outlive it.
  return {reinterpret_cast<const char*>(v.data()), sizeof(T), static_cast<std::int64_t>(v.size())};
}

// A wrong state is recorded without stopping the test, and the index is still returned for the
// caller's comparison.
std::int32_t idx(outcome o) {
  EXPECT_EQ(o.state, status::ok);
  return o.index;
}

}  // namespace

TEST(Dividers, GetNextPreviousWithTies) {
  const std::vector<std::int64_t> d{10, 20, 20, 30};
  const auto a = over(d);
  // The last divider not above the value wins: 20 gives 2, the second of the equal pair, and 5
  // gives -1 as nothing lies at or below it.
  const std::vector<std::pair<std::int64_t, int>> get{{5, -1}, {10, 0}, {20, 2}, {25, 2}, {30, 3}, {35, 3}};
  for (auto [v, want] : get) EXPECT_EQ(idx(get_divider(a, v)), want) << v;
  // Here the divider must be strictly greater, so 20 skips both ties to 3, and 30 gives 4, one
  // past the last index.
  const std::vector<std::pair<std::int64_t, int>> next{{5, 0}, {10, 1}, {20, 3}, {30, 4}, {35, 4}};
  for (auto [v, want] : next) EXPECT_EQ(idx(next_divider(a, v)), want) << v;
  EXPECT_EQ(previous_divider(a, 5).state, status::no_earlier);
  // A value equal to the first divider has nothing earlier, although get_divider answers 0 for it.
  EXPECT_EQ(previous_divider(a, 10).state, status::no_earlier);
  EXPECT_EQ(idx(previous_divider(a, 11)), 0);
  EXPECT_EQ(idx(previous_divider(a, 21)), 2);
  EXPECT_EQ(idx(previous_divider(a, 35)), 3);

  const std::vector<std::int64_t> none;
  EXPECT_EQ(idx(get_divider(over(none), 7)), -1);
  EXPECT_EQ(idx(next_divider(over(none), 7)), 0);
  EXPECT_EQ(previous_divider(over(none), 7).state, status::no_earlier);
}

TEST(Dividers, PreviousBar) {
  const std::vector<std::int64_t> d{0, 60, 120, 180};
  const std::vector<double> f(d.begin(), d.end());
  // With an interval of 60, 181 is only 1 past the divider 180, so the answer is the one before,
  // 2. At 240 a whole interval has gone by and 180 itself, index 3, is the answer. Values at or
  // before the first divider give -2 with state ok, not no_earlier.
  const std::vector<std::pair<std::int64_t, int>> cases{{130, 1}, {180, 2}, {181, 2}, {240, 3},
                                                        {60, 0},  {0, -2},  {-5, -2}};
  for (auto [v, want] : cases) {
    EXPECT_EQ(idx(previous_bar(over(d), v, 60)), want) << v;
    EXPECT_EQ(idx(previous_bar(over(f), v, 60)), want) << v;
  }
  // A gap wider than int64 must not wrap into a small one.
  const std::vector<std::int64_t> far{std::numeric_limits<std::int64_t>::min(), 0};
  EXPECT_EQ(idx(previous_bar(over(far), std::numeric_limits<std::int64_t>::max(), 60)), 1);
  const std::vector<double> nan{std::nan("")};
  EXPECT_EQ(idx(previous_bar(over(nan), 5, 60)), -1);  // NaN never lies near
}

TEST(Dividers, EnsureDividerOffsets) {
  const std::vector<std::int64_t> d{10, 20, 30};
  const std::vector<double> f{10, 20, 30};
  struct row {
    std::int64_t v;
    int offset, match_plus, want;
  };
  // An exact match adds match_plus to its index, anything else adds offset to the index
  // get_divider would give. So 20 with (1, 0) stays at 1, and 25 with (1, 0) gives 1 + 1 = 2.
  // Results below zero become 0, as for 25 with -2, but there is no upper limit: 35 with 5 gives 2
  // + 5 = 7.
  const std::vector<row> rows{{20, 1, 0, 1},   {20, 1, 1, 2},   {25, 1, 0, 2}, {25, 1, 1, 2},   {5, 1, 0, 0},
                              {5, 1, 1, 0},    {30, 1, 1, 3},   {35, 1, 1, 3}, {15, 1, 0, 1},   {25, 0, 0, 1},
                              {25, -1, -1, 1}, {25, -2, -2, 0}, {20, 0, 0, 1}, {20, -1, -1, 0}, {5, 0, 0, 0},
                              {5, -1, -1, 0},  {35, 5, 5, 7}};
  for (const row& r : rows) {
    EXPECT_EQ(idx(ensure_divider(over(d), r.v, r.offset, r.match_plus)), r.want) << r.v << " " << r.offset;
    EXPECT_EQ(idx(ensure_divider(over(f), r.v, r.offset, r.match_plus)), r.want) << r.v << " " << r.offset;
  }
  const std::vector<std::int64_t> ties{10, 20, 20, 30};
  EXPECT_EQ(idx(ensure_divider(over(ties), 20, 1, 0)), 2);  // the last of equal dividers
  // Past the 32-bit range is refused, not wrapped.
  EXPECT_EQ(ensure_divider(over(d), 35, INT32_MAX, 0).state, status::overflow);
}

TEST(Dividers, FloatDividersStridedAndNaN) {
  const std::vector<double> halves{1.5, 2.5};
  // The integer is compared with the fractional divider: cutting 2.5 down to 2 would make it match
  // and give index 1.
  EXPECT_EQ(idx(get_divider(over(halves), 2)), 0);
  EXPECT_EQ(idx(ensure_divider(over(halves), 2, 1, 0)), 1);

  // One column of a 3-column row-major matrix.
  const std::vector<double> m{10, 0, 0, 20, 0, 0, 30, 0, 0};
  // The stride is one whole row, 24 bytes, and the count is the number of rows, so the view sees
  // 10, 20, 30.
  const strided<double> col{reinterpret_cast<const char*>(m.data()), 3 * sizeof(double), 3};
  EXPECT_EQ(idx(get_divider(col, 25)), 1);
  EXPECT_EQ(idx(next_divider(col, 30)), 3);

  // NaN sorts last, as in numpy.
  const std::vector<double> tail{1, 2, std::nan("")};
  EXPECT_EQ(idx(get_divider(over(tail), 100)), 1);
  // The NaN counts as greater than 100, so its own index 2 is the next divider.
  EXPECT_EQ(idx(next_divider(over(tail), 100)), 2);
}

// The bisection is numpy's, so an unsorted array gives numpy's positions.
TEST(Dividers, UnsortedMatchesNumpyBisection) {
  // The search looks at the middle value 4 and drops the right half, then at 1 and moves past it,
  // ending at 2. It never sees the 3 at the end.
  const std::vector<std::int64_t> d{5, 1, 4, 2, 3};
  EXPECT_EQ(search_left(over(d), 3), 2);   // numpy.searchsorted([5,1,4,2,3], 3) == 2
  EXPECT_EQ(search_right(over(d), 3), 2);  // and with side="right"
}
