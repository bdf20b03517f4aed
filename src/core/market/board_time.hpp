// Time arithmetic of the price board's fill prices.
#pragma once

#include <cstdint>

namespace zx::market {

// Floor modulo with the sign of the divisor (Python's %).
std::int64_t floor_mod(std::int64_t a, std::int64_t b) noexcept;

// Minutes to subtract from an "open_bar" time to reach the minute row whose
// close is the fill: (minute mod -30) - 1, between -30 and -1, i.e. the row
// lies 1 to 30 minutes later, at the first minute after the next half hour.
std::int64_t open_bar_shift_minutes(int minute) noexcept;

// The row time (ns) of an "open_bar" fill for a bar time (ns) whose wall-clock
// minute is `minute`.
std::int64_t open_bar_row_ns(std::int64_t bar_ns, int minute) noexcept;

}  // namespace zx::market
