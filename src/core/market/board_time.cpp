/*
 * Locates the minute row that prices an open-bar fill.
 */
#include "core/market/board_time.hpp"

#include "core/time/civil.hpp"

namespace zx::market {

std::int64_t floor_mod(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// Minute 31 gives -29 - 1 = -30, while minute 30 gives 0 - 1 = -1.
std::int64_t open_bar_shift_minutes(int minute) noexcept { return floor_mod(minute, -30) - 1; }

std::int64_t open_bar_row_ns(std::int64_t bar_ns, int minute) noexcept {
  return bar_ns - open_bar_shift_minutes(minute) * 60 * civil::ns_per_second;
}

}  // namespace zx::market
