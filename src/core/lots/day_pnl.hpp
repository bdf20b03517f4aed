// What a settlement adds to a side's cumulative profit.  The day's profit as
// a position reports it is the holding profit at the settlement phase's price
// plus the realized profit; without a price that figure is NaN, and adding it
// would leave the cumulative profit NaN for good.
#pragma once

namespace zx::lots {

// `reported` is the reported day's profit of one side; `realized` its
// realized part; `basis` the average holding price the day is measured
// against.  A NaN figure is replaced by the realized profit plus the holding
// profit at the price the lots roll at (`roll_price`); where the lots roll
// without a price (they keep their own price), the holding part is 0.  The
// result is never NaN: what cannot be measured at all adds 0.
double settled_day_pnl(double reported, double realized, double roll_price, double basis, double quantity,
                       double multiplier, bool long_side) noexcept;

}  // namespace zx::lots
