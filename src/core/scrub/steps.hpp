// The factor-cleaning steps over a table of float64 columns: three that pull
// extreme values in to per-column bounds, four that rescale each column.
#pragma once

#include <cstddef>
#include <span>

namespace zx::scrub {

enum class step {
  median_extremum,      // m ± 5.2 × median |x - m|
  triple_deviation,     // mean ± 3 × sample deviation
  four_point,           // q1 - 1.5 (m - q1), q3 + 1.5 (q3 - m), per column
  standardize,          // (x - mean) / sample deviation
  range_standardize,    // (x - mean) / (max - min)
  range_normalization,  // (x - min) / (max - min)
  percentage_score,     // average rank / count of values
};

// A read-only table: cell (i, j) at data[i * row_step + j * col_step].
struct table {
  const double* data;
  std::size_t rows;
  std::size_t cols;
  std::ptrdiff_t row_step;
  std::ptrdiff_t col_step;
};

// Writes the cleaned table into `out`, column-major (rows × cols).  NaN cells
// stay NaN; a missing bound or statistic moves nothing in clipping, and the
// rescales divide by IEEE rules (0/0 NaN, x/0 an infinity).
void apply(step s, const table& in, double* out);

// Whether apply_rows takes step `s` over `in`: the rescales and the
// three-deviation clipping, over a table of contiguous rows.
bool keeps_rows(step s, const table& in);

// The same as apply, written row-major (rows × cols) into `out`, which may
// be the buffer of `in` itself when its rows are `cols` apart.
void apply_rows(step s, const table& in, double* out);

// Clipping of one column: at or below `lower` takes it, then an input at or
// above `upper` takes that; comparisons with NaN are false.
void clip_column(std::span<const double> column, double lower, double upper, double* out);

// Percentage rank of one column (pandas rank(pct=True): ascending, ties
// averaged, NaN kept and not counted).
void percentage_rank(std::span<const double> column, double* out);

// One step over one contiguous column.
void apply_column(step s, std::span<const double> column, double* out);

}  // namespace zx::scrub
