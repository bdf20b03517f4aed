// Maximum drawdown of a profit curve over a capital, and the two rows that
// mark it on the figure: both from one series, v = capital + profit.
#pragma once

#include <cstddef>

namespace zx::profit {

struct drawdown_result {
  double max_drawdown;  // largest 1 - v/peak, rounded to 4 places; NaN when no row counts
  std::size_t end;      // first row of the largest drawdown (n - 1 when there is none)
  std::size_t start;    // first row of the highest value before end (0 when end is 0)
};

// Rows whose running peak is 0 or below take no part (their ratio would be
// infinite or meaningless).  n must be at least 1 for end and start to mean
// anything; n == 0 gives NaN and rows 0.
drawdown_result drawdown(const double* profits, std::size_t n, double capital);

}  // namespace zx::profit
