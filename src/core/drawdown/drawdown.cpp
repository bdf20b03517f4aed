/*
 * Finds each statistic in a forward scan that carries the running peak and skips NaN rows; deepest
 * then scans the rows before its trough again to locate the peak.
 */
#include "core/drawdown/drawdown.hpp"

#include <cmath>

namespace zx::drawdown {

stretch deepest(std::span<const double> v) {
  const std::size_t n = v.size();
  const std::size_t last = n - 1;
  double peak = NAN;
  double worst = 1.0;  // a row at its peak has ratio 1
  std::size_t trough = 0;
  bool fell = false;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = v[i];
    if (std::isnan(x)) continue;
    if (std::isnan(peak) || x > peak) peak = x;
    // For 10, 8, 12, 9 the ratios are 1, 1.25, 1 and 1.33, so the trough is row 3 and the second
    // scan puts the start at row 2.
    const double ratio = peak / x;
    // Strictly larger: among equal ratios the first trough wins.
    if (ratio > worst) {
      worst = ratio;
      trough = i;
      fell = true;
    }
  }
  if (!fell) return {last, last};
  std::size_t start = trough;
  double high = NAN;
  for (std::size_t i = 0; i < trough; ++i) {
    const double x = v[i];
    if (std::isnan(x)) continue;
    if (std::isnan(high) || x > high) {
      high = x;
      start = i;
    }
  }
  return {start, trough};
}

stretch longest_period(std::span<const double> v) {
  const std::size_t n = v.size();
  std::size_t i = 0;
  while (i < n && std::isnan(v[i])) ++i;
  if (i == n) return {n - 1, n - 1};
  stretch best{i, i};
  std::size_t best_rows = 0;
  double level = v[i];
  std::size_t run_start = i;
  // Runs one step past the end so that i == n closes the last run. For 5, 4, 6, 6, 5 the run at
  // level 5 has 2 rows and the one at level 6 has 3, giving {2, 4}.
  for (; i <= n; ++i) {
    const bool closes = i == n || (!std::isnan(v[i]) && v[i] > level);
    if (!closes) continue;
    const std::size_t rows = i - run_start;
    if (rows > best_rows) {  // strictly: the earlier run wins a tie
      best_rows = rows;
      best = {run_start, i - 1};
    }
    if (i < n) {
      level = v[i];
      run_start = i;
    }
  }
  return best;
}

}  // namespace zx::drawdown
