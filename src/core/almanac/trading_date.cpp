#include "core/almanac/trading_date.hpp"

#include "core/almanac/trading_minutes.hpp"

namespace zx::almanac {

bool trading_day_of(const strided<std::int64_t>& days, std::int64_t ns, std::int64_t* out) noexcept {
  if (ns == kNoTime) return false;
  const std::int64_t day = floor_to_day(ns);
  if (ns - day >= kEveningNs) {
    const std::int64_t i = after_day(days, day);
    if (i >= days.size) return false;
    *out = days[i];
    return true;
  }
  // A moment of a day that is no trading day (a weekend, a holiday, the
  // night after a Friday) belongs to the next trading day.
  const std::int64_t i = after_day(days, day - 1);
  if (i >= days.size) return false;
  *out = days[i];
  return true;
}

}  // namespace zx::almanac
