/*
 * One pass tracks the running peak and the deepest relative fall below it; a second, stopping
 * before the row found, locates the high.
 */
#include "core/profit/drawdown.hpp"

#include <cmath>
#include <limits>

#include "core/num/decimal_round.hpp"

namespace zx::profit {

drawdown_result drawdown(const double* profits, std::size_t n, double capital) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  drawdown_result r{nan, 0, 0};
  if (n == 0) return r;
  double peak = profits[0] + capital;
  // A counted row has v <= peak, so d >= 0 beats -1 even without a fall; best >= 0 later means
  // some row counted.
  double best = -1;  // no row counted yet
  for (std::size_t i = 0; i < n; ++i) {
    const double v = profits[i] + capital;
    if (v > peak) peak = v;
    if (!(peak > 0)) continue;
    const double d = 1 - v / peak;
    if (d > best) {
      best = d;
      r.end = i;
    }
  }
  if (best >= 0) r.max_drawdown = num::round_decimal(best, 4);
  if (!(best > 0)) r.end = n - 1;  // no drawdown: mark the last rows
  double high = 0;
  for (std::size_t i = 0; i < r.end; ++i) {
    const double v = profits[i] + capital;
    if (i == 0 || v > high) {
      high = v;
      r.start = i;
    }
  }
  return r;
}

}  // namespace zx::profit
