// Column statistics of the factor-cleaning steps, over one contiguous float64
// column.  Every one skips NaN and gives NaN when no value is left, as
// pandas' reductions do.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace zx::scrub {

// The non-NaN values of a column, gathered into `out` (cleared first).
void gather_values(std::span<const double> column, std::vector<double>& out);

// Order statistics over values without NaN; each reorders `values` (a
// selection, not a full sort).
double median_of(std::span<double> values);
// numpy's default (linear) percentile, p in [0, 100].
double percentile_of(std::span<double> values, double p);
// Median absolute deviation from `centre`, unscaled: median of |x - centre|.
// Overwrites `values` (the non-NaN values).
double median_abs_deviation(std::span<double> values, double centre);

// Sum as numpy adds a float64 row (pairwise, in blocks of eight), NaN
// counted as 0 as pandas fills it before adding.
double sum_skipna(std::span<const double> column);

struct moments {
  std::size_t count = 0;
  double mean = 0;  // NaN without values
  double std = 0;   // sample (ddof 1); NaN below two values
  double min = 0;
  double max = 0;
};

enum moment_parts : unsigned { extremes = 0, with_mean = 1, with_std = 2 | 1 };

// Count, minimum and maximum of the non-NaN values (infinities of the wrong
// sign without any).
struct value_range {
  std::size_t count = 0;
  double min = 0;
  double max = 0;
};
value_range range_of(std::span<const double> column);

// Count, minimum and maximum always; the mean and the deviation on request
// (the range steps need neither, or no deviation).
moments moments_of(std::span<const double> column, unsigned parts = with_std);
// The same with the extremes already taken (in the pass that copied the column).
moments moments_of(std::span<const double> column, unsigned parts, const value_range& known);

}  // namespace zx::scrub
