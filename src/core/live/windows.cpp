/*
 * Decides from weekday and wall-clock time whether a market is in its trading hours; both tests
 * refuse weekends first, then match whole hours apart from half hours.
 */
#include "core/live/windows.hpp"

namespace zx::live {

namespace {

bool workday(int weekday) noexcept { return weekday >= 0 && weekday <= 4; }

}  // namespace

bool in_stock_window(int weekday, int hour, int minute) noexcept {
  if (!workday(weekday)) return false;
  if (hour == 10 || hour == 13 || hour == 14) return true;
  if (hour == 11 || hour == 15) return minute >= 0 && minute <= 30;
  // 9:29 is outside and 9:30 inside.
  return hour == 9 && minute >= 30 && minute <= 59;
}

bool in_futures_window(int weekday, int hour, int minute) noexcept {
  if (!workday(weekday)) return false;
  if (hour == 9 || hour == 10 || hour == 13 || hour == 14 || hour == 21 || hour == 22 || hour == 23)
    return true;
  return (hour == 11 || hour == 15) && minute >= 0 && minute <= 30;
}

}  // namespace zx::live
