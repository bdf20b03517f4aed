/*
 * Checks how payout tables become one matrix, and the two conversions for dates and codes.
 * build_matrix joins several source tables on the pair of code and ex-date, sorts the rows by that
 * pair and fills cells without a value with a neutral number. seconds_to_ns scales seconds to
 * whole nanoseconds, and factorize_sorted numbers text codes, with -1 for a missing one, the same
 * number that build_matrix leaves out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/payout/matrix.hpp"

using namespace zx::payout;

namespace {

// Owns the columns of one test table. The outer vector of values has one entry per column, and
// columns[i] is the matrix column that values[i] goes to, so both must be equally long.
struct table_data {
  std::vector<std::int64_t> code, ex;
  std::vector<std::vector<double>> values;
  std::vector<int> columns;

  source_table view() const {
    source_table t{code, ex, {}};
    for (std::size_t i = 0; i < values.size(); ++i) t.values.push_back({columns[i], values[i]});
    return t;
  }
};

// Cells lie row after row, matrix_columns to a row, with the ex-date in column 0.
std::vector<double> row(const matrix& m, std::size_t i) {
  return {m.cells.begin() + i * matrix_columns, m.cells.begin() + (i + 1) * matrix_columns};
}

const double missing = std::nan("");

}  // namespace

// Code 0 has a split, a cash dividend, a bonus share and an allotment; code
// 1 a dividend only.  Split table read first although its ex-date is later.
TEST(PayoutMatrix, JoinsOrdersAndFillsNeutralValues) {
  // Code 0 gets rows for dates 100, 200 and 300. The row for 200 gathers cells from three tables:
  // 0.4, 0.2, and 8.5 with 0.3. Columns 3 and 8 are neutral at 1, the others at 0.
  const table_data splits{{0}, {300}, {{2.0}}, {3}};
  const table_data dividends{{1, 0, 0}, {100, 100, 200}, {{0.5, 0.3, 0.4}}, {1}};
  const table_data stock{{0}, {200}, {{0.2}}, {2}};
  const table_data allot{{0}, {200}, {{8.5}, {0.3}}, {4, 5}};
  const table_data consid{{}, {}, {{}, {}}, {6, 7}};
  const table_data share{{}, {}, {{}}, {8}};
  const std::vector<source_table> tables{splits.view(), dividends.view(), stock.view(),
                                         allot.view(),  consid.view(),    share.view()};
  const matrix m = build_matrix(tables);
  ASSERT_EQ(m.rows(), 4u);
  EXPECT_EQ(m.row_code, (std::vector<std::int64_t>{0, 0, 0, 1}));
  EXPECT_EQ(row(m, 0), (std::vector<double>{100, 0.3, 0, 1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(row(m, 1), (std::vector<double>{200, 0.4, 0.2, 1, 8.5, 0.3, 0, 0, 1}));
  EXPECT_EQ(row(m, 2), (std::vector<double>{300, 0, 0, 2.0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(row(m, 3), (std::vector<double>{100, 0.5, 0, 1, 0, 0, 0, 0, 1}));
}

TEST(PayoutMatrix, FirstDeliveredRowOfAKeyWinsAndNaNIsNeutral) {
  // Two rows of one key: the first delivered stays.  A NaN split ratio is
  // the neutral 1; a row without a code is left out.
  const table_data dividends{{0, 0, -1}, {100, 100, 100}, {{0.1, 0.9, 5.0}}, {1}};
  const table_data splits{{0}, {100}, {{missing}}, {3}};
  const std::vector<source_table> tables{splits.view(), dividends.view()};
  const matrix m = build_matrix(tables);
  ASSERT_EQ(m.rows(), 1u);
  EXPECT_EQ(row(m, 0), (std::vector<double>{100, 0.1, 0, 1, 0, 0, 0, 0, 1}));
}

TEST(PayoutMatrix, UnsortedDeliveryAndEmptyTables) {
  // Sorted by code and then date, the values 1, 2, 3, 4 end up as 4, 2, 3, 1.
  const table_data d{{2, 1, 2, 1}, {50, 40, 10, 5}, {{1, 2, 3, 4}}, {1}};
  const std::vector<source_table> tables{d.view()};
  const matrix m = build_matrix(tables);
  EXPECT_EQ(m.row_code, (std::vector<std::int64_t>{1, 1, 2, 2}));
  EXPECT_EQ(row(m, 0)[0], 5);
  EXPECT_EQ(row(m, 0)[1], 4);
  EXPECT_EQ(row(m, 3)[0], 50);

  const table_data none{{}, {}, {{}}, {1}};
  const std::vector<source_table> empty{none.view()};
  EXPECT_EQ(build_matrix(empty).rows(), 0u);
}

TEST(PayoutMatrix, RefusesColumnsOfDifferentLengths) {
  const table_data bad{{0, 1}, {1}, {{1, 2}}, {1}};
  const std::vector<source_table> tables{bad.view()};
  EXPECT_THROW(build_matrix(tables), std::invalid_argument);
}

#include "core/payout/seconds.hpp"

TEST(PayoutSeconds, ScalesLikeTimestampUnitSeconds) {
  EXPECT_EQ(seconds_to_ns(1577836800.0), 1577836800LL * 1'000'000'000LL);
  EXPECT_EQ(seconds_to_ns(-1.5), -1'500'000'000LL);
  EXPECT_EQ(seconds_to_ns(0.123456789), 123456789LL);
  // the fraction is rounded to 9 decimals before scaling (pandas gives these)
  EXPECT_EQ(seconds_to_ns(1.9999999999), 2'000'000'000LL);
  // Rounding, not truncation, gives 3 here, and above it carries 1.9999999999 up to a full 2
  // seconds.
  EXPECT_EQ(seconds_to_ns(2.5e-9), 3LL);
  EXPECT_FALSE(seconds_to_ns(std::nan("")).has_value());
  // 1e12 seconds are 1e21 nanoseconds, beyond the 9.2e18 or so that a signed 64-bit count can
  // hold, so the result is empty.
  EXPECT_FALSE(seconds_to_ns(1e12).has_value());
}

#include "core/payout/codes.hpp"

TEST(PayoutCodes, NumbersCodesInTextOrder) {
  const std::vector<std::string_view> texts{"600000.SH", "000001.SZ", "",
                                            "600000.SH", "000002.SZ", "000001.SZ"};
  const std::uint8_t missing[] = {0, 0, 1, 0, 0, 0};
  const factorized f = factorize_sorted(texts, missing);
  EXPECT_EQ(f.codes, (std::vector<std::int64_t>{2, 0, -1, 2, 1, 0}));
  // Entry c is the position where code c first appears: 000001.SZ at 1, 000002.SZ at 4 and
  // 600000.SH at 0.
  EXPECT_EQ(f.firsts, (std::vector<std::size_t>{1, 4, 0}));
}
