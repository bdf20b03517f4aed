#include "core/almanac/trading_date.hpp"

#include "core/almanac/trading_minutes.hpp"

namespace zx::almanac {

namespace {
constexpr std::int64_t kDayNs = 86'400'000'000'000LL;
constexpr std::int64_t kMinuteNs = 60'000'000'000LL;

std::int64_t floor_to_day(std::int64_t ns) noexcept {
  const std::int64_t r = ns % kDayNs;
  return r < 0 ? ns - r - kDayNs : ns - r;
}
}  // namespace

bool trading_day_of(const strided<std::int64_t>& days, std::int64_t ns, std::int64_t* out) noexcept {
  if (ns == kNoTime) return false;
  const std::int64_t day = floor_to_day(ns);
  if ((ns - day) / kMinuteNs > 20 * 60) {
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

std::int64_t trading_days_of(const strided<std::int64_t>& days, const std::int64_t* t, std::int64_t n,
                             std::int64_t* out) noexcept {
  // Bars come in runs of one day and session: the answer depends only on
  // the day and on whether the clock is past 20:00, so one search per run.
  std::int64_t last_day = kNoTime, last_answer = 0;
  bool last_evening = false;
  for (std::int64_t k = 0; k < n; ++k) {
    const std::int64_t ns = t[k];
    if (!plain_time(ns)) return k;
    const std::int64_t day = floor_to_day(ns);
    const bool evening = (ns - day) / kMinuteNs > 20 * 60;
    if (day != last_day || evening != last_evening) {
      if (!trading_day_of(days, ns, &last_answer)) return k;
      last_day = day;
      last_evening = evening;
    }
    out[k] = last_answer;
  }
  return n;
}

}  // namespace zx::almanac
