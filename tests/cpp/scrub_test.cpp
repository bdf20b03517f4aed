/*
 * Checks the column statistics and the clipping, rescaling and ranking steps built on them, first
 * on columns small enough to work out by hand. `apply_column` then serves as the reference for the
 * table routines: `apply` and `apply_rows` must give the same values for each column, whatever the
 * memory layout. Those comparisons are exact, so a table path that adds in another order than the
 * column path can fail on the last bit. Missing cells are NaN and must stay NaN in the output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/scrub/stats.hpp"
#include "core/scrub/steps.hpp"

using namespace zx::scrub;

namespace {

constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_ = std::numeric_limits<double>::infinity();

// Writes to a buffer of its own, so the input column stays unchanged; the step writes one output
// cell per input cell.
std::vector<double> run(step s, std::vector<double> column) {
  std::vector<double> out(column.size());
  apply_column(s, column, out.data());
  return out;
}

// NaN never equals itself, so expected NaNs need their own branch. A failed size check leaves only
// this helper, not the calling test, but it does keep the loop from reading past the end of
// `want`.
void expect_cells(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << "cell " << i;
    } else {
      EXPECT_DOUBLE_EQ(got[i], want[i]) << "cell " << i;
    }
  }
}

}  // namespace

TEST(ScrubStats, OrderStatisticsByNumpyRules) {
  std::vector<double> v{5, 1, 4, 2, 3};
  EXPECT_EQ(median_of(v), 3);
  v = {4, 1, 3, 2};
  EXPECT_EQ(median_of(v), 2.5);
  v = {};
  EXPECT_TRUE(std::isnan(median_of(v)));
  v = {1, 2, 3, 4, 100};
  EXPECT_EQ(percentile_of(v, 25), 2);
  EXPECT_EQ(percentile_of(v, 75), 4);
  v = {1, 2, 3, 4, 100, 10, 20, 30, 40, 50};
  // Sorted, the ten values are 1, 2, 3, 4, 10, 20, 30, 40, 50, 100. The 25th percentile lies at
  // position 0.25 * 9 = 2.25, a quarter of the way from 3 to 4. The 75th lies at 6.75, which gives
  // 30 + 0.75 * 10 = 37.5.
  EXPECT_DOUBLE_EQ(percentile_of(v, 25), 3.25);
  EXPECT_DOUBLE_EQ(percentile_of(v, 75), 37.5);
  v = {7};
  EXPECT_EQ(percentile_of(v, 25), 7);
  v = {1, 2, 3, 4, 100};
  // The distances from 3 are 2, 1, 0, 1 and 97, and their median is 1, so the outlier has no pull.
  EXPECT_EQ(median_abs_deviation(v, 3), 1);
}

TEST(ScrubStats, MomentsSkipNaN) {
  const std::vector<double> col{10, nan_, 20, 20, 40};
  const moments m = moments_of(col);
  EXPECT_EQ(m.count, 4u);
  EXPECT_DOUBLE_EQ(m.mean, 22.5);
  // The squared deviations from 22.5 add up to 475 and are divided by count - 1. That divisor is
  // why a single value has a mean but a NaN deviation below.
  EXPECT_DOUBLE_EQ(m.std, std::sqrt(475.0 / 3));
  EXPECT_EQ(m.min, 10);
  EXPECT_EQ(m.max, 40);
  const moments one = moments_of(std::vector<double>{nan_, 3});
  EXPECT_EQ(one.mean, 3);
  EXPECT_TRUE(std::isnan(one.std));
  const moments none = moments_of(std::vector<double>{nan_, nan_});
  EXPECT_TRUE(std::isnan(none.mean) && std::isnan(none.min) && std::isnan(none.max));
  // Sums as numpy adds: pairwise over blocks, NaN as 0.
  std::vector<double> many(1000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = 0.1 * static_cast<double>(i % 7);
  double plain = 0;
  for (double x : many) plain += x;
  // Pairwise and running sums round differently, so this comparison needs a tolerance.
  EXPECT_NEAR(sum_skipna(many), plain, 1e-9);
}

TEST(ScrubSteps, ClippingExamples) {
  // The median is 3 and the median absolute deviation 1, so the upper bound is 3 + 5.2 * 1 = 8.2.
  expect_cells(run(step::median_extremum, {1, 2, 3, 4, 100}), {1, 2, 3, 4, 8.2});
  // More than half the cells equal the median, so the deviation is 0, both bounds are 5 and the
  // whole column collapses to 5.
  expect_cells(run(step::median_extremum, {5, 5, 5, 1, 9}), {5, 5, 5, 5, 5});
  std::vector<double> zeros(10, 0.0);
  zeros.push_back(1);
  const auto tri = run(step::triple_deviation, zeros);
  // Ten zeros and a 1 have mean 1/11 and sample deviation 1/sqrt(11). The bound, mean plus three
  // deviations, is about 0.995, just under the 1 it clips.
  EXPECT_DOUBLE_EQ(tri.back(), 1.0 / 11 + 3 / std::sqrt(11.0));
  EXPECT_EQ(tri.front(), 0);
  // A single value has a NaN deviation and therefore NaN bounds, which must leave it as it is.
  expect_cells(run(step::triple_deviation, {nan_, 4, nan_}), {nan_, 4, nan_});
  expect_cells(run(step::four_point, {1, 2, 3, 4, 100}), {1, 2, 3, 4, 5.5});
  expect_cells(run(step::four_point, {10, 20, 30, 40, 50}), {10, 20, 30, 40, 50});
  // Missing cells stay, the others are clipped by the column's own values.
  expect_cells(run(step::four_point, {1, nan_, 2, 3, 4, 100}), {1, nan_, 2, 3, 4, 5.5});
  expect_cells(run(step::median_extremum, {nan_, nan_}), {nan_, nan_});
}

TEST(ScrubSteps, ClipBoundsAndNaN) {
  std::vector<double> out(4);
  clip_column(std::vector<double>{0, 1, 5, nan_}, 1, 4, out.data());
  expect_cells(out, {1, 1, 4, nan_});
  // A NaN bound means no limit on that side, so both values pass through.
  clip_column(std::vector<double>{0, 9}, nan_, nan_, out.data());
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 9);
  clip_column(std::vector<double>{2, 3, 4}, 3, 3, out.data());  // equal bounds
  // The last call wrote only three of the four cells, so the fourth is left out of the comparison.
  expect_cells({out[0], out[1], out[2]}, {3, 3, 3});
}

TEST(ScrubSteps, RescalesAndRanks) {
  const std::vector<double> col{10, 20, 20, 40};
  const auto st = run(step::standardize, col);
  EXPECT_DOUBLE_EQ(st[3], 17.5 / std::sqrt(475.0 / 3));
  // Subtracts the mean and divides by the range: (10 - 22.5) / 30 = -5/12.
  expect_cells(run(step::range_standardize, col), {-5.0 / 12, -1.0 / 12, -1.0 / 12, 7.0 / 12});
  expect_cells(run(step::range_normalization, col), {0, 1.0 / 3, 1.0 / 3, 1});
  // The two 20s share ranks 2 and 3, so each gets 2.5, and 2.5 / 4 = 0.625. In the next check the
  // missing cell is not counted, so the divisor is 2.
  expect_cells(run(step::percentage_score, col), {0.25, 0.625, 0.625, 1.0});
  expect_cells(run(step::percentage_score, {3, nan_, 1}), {1.0, nan_, 0.5});
  for (step s : {step::standardize, step::range_standardize, step::range_normalization}) {
    // A constant column has zero spread, and 0 / 0 is NaN.
    expect_cells(run(s, {5, 5, 5}), {nan_, nan_, nan_});
  }
  // x / 0 is an infinity of the numerator's sign.
  const auto spread_free = run(step::range_standardize, {1, 1, nan_});
  EXPECT_TRUE(std::isnan(spread_free[0]));
  std::vector<double> out(2);
  apply_column(step::standardize, std::vector<double>{inf_, 1}, out.data());
  // The infinity makes the mean infinite, and infinity minus infinity is NaN.
  EXPECT_TRUE(std::isnan(out[0]));
}

TEST(ScrubSteps, TablesOfAnyLayout) {
  // Row-major 3 x 2: columns (1, 2, 3) and (10, 20, 40).
  const double rows[] = {1, 10, 2, 20, 3, 40};
  std::vector<double> out(6);
  // The last two numbers of the table are the steps to the next row and to the next column. The
  // output is column-major even for this row-major input, hence (0, 0.5, 1) comes first.
  apply(step::range_normalization, table{rows, 3, 2, 2, 1}, out.data());
  expect_cells(out, {0, 0.5, 1, 0, 1.0 / 3, 1});
  // A larger column-major table, group by group as column by column (the
  // threaded path has its own test below).
  const std::size_t n = 4000, k = 40;
  std::vector<double> big(n * k);
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t i = 0; i < n; ++i) big[j * n + i] = static_cast<double>((i * 7 + j) % 101);
  std::vector<double> res(n * k);
  apply(step::percentage_score, table{big.data(), n, k, 1, static_cast<std::ptrdiff_t>(n)}, res.data());
  for (std::size_t j = 0; j < k; ++j) {
    std::vector<double> one(n);
    percentage_rank(std::span<const double>(big.data() + j * n, n), one.data());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(res[j * n + i], one[i]);
  }
}

TEST(ScrubSteps, LargeTablesOverThreadsMatchColumnByColumn) {
  // Enough cells to be spread over threads; a width no multiple of eight.
  const std::size_t n = 2500, k = 211;
  std::vector<double> col_major(n * k), row_major(n * k);
  for (std::size_t j = 0; j < k; ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      double x = static_cast<double>((i * 7919 + j * 104729) % 1009) / 7 - 50;
      if ((i + j) % 37 == 0) x = nan_;
      // Both buffers hold the same table, one by columns and one by rows, so the results can be
      // compared cell for cell.
      col_major[j * n + i] = row_major[i * k + j] = x;
    }
  }
  for (step s : {step::median_extremum, step::triple_deviation, step::four_point, step::standardize,
                 step::range_standardize, step::range_normalization, step::percentage_score}) {
    std::vector<double> from_rows(n * k), from_cols(n * k), one(n);
    apply(s, table{row_major.data(), n, k, static_cast<std::ptrdiff_t>(k), 1}, from_rows.data());
    apply(s, table{col_major.data(), n, k, 1, static_cast<std::ptrdiff_t>(n)}, from_cols.data());
    for (std::size_t j = 0; j < k; ++j) {
      apply_column(s, std::span<const double>(col_major.data() + j * n, n), one.data());
      for (std::size_t i = 0; i < n; ++i) {
        const double want = one[i];
        for (double got : {from_rows[j * n + i], from_cols[j * n + i]}) {
          if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(got)) << static_cast<int>(s) << " cell " << i << "," << j;
          } else {
            ASSERT_EQ(got, want) << static_cast<int>(s) << " cell " << i << "," << j;
          }
        }
      }
    }
  }
}

TEST(ScrubSteps, RanksOfLongColumnsAverageTies) {
  // Lengths on each side of the sorts' thresholds; ties, signed zeros,
  // infinities and missing values.
  for (std::size_t n : {255u, 256u, 2047u, 2048u, 9000u}) {
    std::vector<double> col(n);
    // The remainder picks the kind of cell. Finite cells take at most 97 distinct values, so long
    // columns have many ties.
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t h = (i * 2654435761u) % 1000;
      col[i] = h < 20   ? nan_
               : h < 40 ? -0.0
               : h < 60 ? 0.0
               : h < 70 ? inf_
               : h < 80 ? -inf_
                        : static_cast<double>(h % 97) * 1e-3 - 0.05;
    }
    std::vector<double> got(n);
    percentage_rank(col, got.data());
    std::size_t count = 0;
    for (double x : col) count += !std::isnan(x);
    for (std::size_t i = 0; i < n; ++i) {
      if (std::isnan(col[i])) {
        ASSERT_TRUE(std::isnan(got[i]));
        continue;
      }
      std::size_t below = 0, equal = 0;
      for (double y : col) {
        // Comparisons with NaN are false, so missing cells add to neither count. Signed zeros
        // compare equal and therefore tie.
        below += y < col[i];
        equal += y == col[i];
      }
      // The tied cells hold ranks below + 1 to below + equal, and the mean of those two ends is
      // their shared rank. With one cell below and two equal among four, (2 + 3) / 2 / 4 = 0.625.
      const double want = (static_cast<double>(below + 1) + static_cast<double>(below + equal)) / 2 /
                          static_cast<double>(count);
      ASSERT_EQ(got[i], want) << "n " << n << " cell " << i;
    }
  }
}

TEST(ScrubSteps, RowSweepsMatchColumnByColumnExactly) {
  // Lengths through every branch of the pairwise sum (below eight rows, one
  // block, halvings that leave odd blocks), written apart and in place.
  for (std::size_t n : {1u, 5u, 8u, 100u, 128u, 129u, 1000u, 5003u}) {
    const std::size_t k = 13;
    std::vector<double> rows(n * k), column(n), want(n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < k; ++j) {
        double x = std::sin(static_cast<double>(i * k + j)) * 1e3 + static_cast<double>(j);
        if ((i * 3 + j) % 11 == 0) x = nan_;
        // These columns come after the scattered NaNs so that they override them: column 4 must be
        // constant throughout, and column 6 must keep only its first row.
        if (j == 4) x = 2.5;        // no spread
        if (j == 5) x = nan_;       // no values
        if (j == 6 && i) x = nan_;  // one value
        rows[i * k + j] = x;
      }
    }
    for (step s :
         {step::triple_deviation, step::standardize, step::range_standardize, step::range_normalization}) {
      const table in{rows.data(), n, k, static_cast<std::ptrdiff_t>(k), 1};
      // Asserted before the call because `apply_rows` is meant for steps and layouts that
      // `keeps_rows` accepts.
      ASSERT_TRUE(keeps_rows(s, in));
      // `in_place` is copied afresh for each step because the run overwrites its own input.
      std::vector<double> apart(n * k), in_place = rows;
      apply_rows(s, in, apart.data());
      apply_rows(s, table{in_place.data(), n, k, static_cast<std::ptrdiff_t>(k), 1}, in_place.data());
      for (std::size_t j = 0; j < k; ++j) {
        for (std::size_t i = 0; i < n; ++i) column[i] = rows[i * k + j];
        apply_column(s, column, want.data());
        for (std::size_t i = 0; i < n; ++i) {
          // Here the output keeps the row-major order of the input, unlike that of `apply`, so
          // cells are found at i * k + j.
          for (double got : {apart[i * k + j], in_place[i * k + j]}) {
            if (std::isnan(want[i])) {
              ASSERT_TRUE(std::isnan(got)) << static_cast<int>(s) << " n " << n << " cell " << i << "," << j;
            } else {
              ASSERT_EQ(got, want[i]) << static_cast<int>(s) << " n " << n << " cell " << i << "," << j;
            }
          }
        }
      }
    }
  }
}
