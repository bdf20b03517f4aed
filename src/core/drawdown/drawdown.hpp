// The two drawdown statistics of a result figure, over a net-value series:
// the deepest drawdown (peak to trough, as the ratio peak / value) and the
// longest drawdown period (the longest run of days without a new high).
#pragma once

#include <cstddef>
#include <span>

namespace zx::drawdown {

// Row positions, start <= end.
struct stretch {
  std::size_t start;
  std::size_t end;
};

// The trough is the first row of the largest running-peak / value ratio, the
// start the first row of the highest value before it.  A series that never
// falls below its running peak reports the last row as both.  NaN rows are
// neither peaks nor troughs; a zero after a positive peak is the deepest
// possible trough.  `values` must hold at least one row.
stretch deepest(std::span<const double> values);

// The earliest longest run of rows sharing one running-peak level (a row
// equal to the peak stays in the run; NaN rows keep the level they follow).
// Rows before the first value belong to no run; without any value, the last
// row alone.  `values` must hold at least one row.
stretch longest_period(std::span<const double> values);

}  // namespace zx::drawdown
