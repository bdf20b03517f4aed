// The price-adjustment matrix: the six corporate-action tables joined into
// one row per (code, ex-date), nine float64 columns, ordered by code and
// ex-date.  Codes arrive factorized (integers whose order is the order of
// the code texts), so the join is plain integer work.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zx::payout {

inline constexpr int matrix_columns = 9;

// Column 0 is the ex-date; the neutral values fill a cell that no table
// supplies (1 for the split ratio and the share-split multiplier).
inline constexpr std::array<double, matrix_columns> neutral_row{0, 0, 0, 1, 0, 0, 0, 0, 1};

struct source_table {
  std::span<const std::int64_t> code;     // < 0: no code, the row is left out
  std::span<const std::int64_t> ex_date;  // nanoseconds
  // Value columns with the matrix column each one fills (1..8).
  std::vector<std::pair<int, std::span<const double>>> values;
};

struct matrix {
  std::vector<double> cells;           // rows x 9, row-major
  std::vector<std::int64_t> row_code;  // the code of each row
  std::size_t rows() const noexcept { return row_code.size(); }
};

// Each table keeps the first row of a key in delivered order; the tables
// are outer-joined on the key; a NaN cell counts as empty.  Throws
// std::invalid_argument when a table's columns differ in length.
matrix build_matrix(std::span<const source_table> tables);

}  // namespace zx::payout
