/*
 * Passes a measured day's profit through unchanged and rebuilds a NaN one from the price move and
 * the realized profit.
 */
#include "core/lots/day_pnl.hpp"

#include <cmath>

namespace zx::lots {

double settled_day_pnl(double reported, double realized, double roll_price, double basis, double quantity,
                       double multiplier, bool long_side) noexcept {
  if (!std::isnan(reported)) return reported;
  double holding = 0;
  if (!std::isnan(roll_price)) {
    const double move = long_side ? roll_price - basis : basis - roll_price;
    holding = move * quantity * multiplier;
  }
  const double day = holding + realized;
  // A NaN basis or realized profit surfaces here.
  return std::isnan(day) ? 0 : day;
}

}  // namespace zx::lots
