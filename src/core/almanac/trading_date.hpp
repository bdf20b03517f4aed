// The trading day of a moment over a calendar of midnight nanoseconds: from
// 20:01 on, the first trading day after the moment's date; before, its own
// date when that is a trading day, else the next one.  One moment, or a
// whole column of bar times in one pass.
#pragma once

#include <cstdint>

#include "core/almanac/dividers.hpp"

namespace zx::almanac {

inline constexpr std::int64_t kNoTime = INT64_MIN;  // NaT
inline constexpr std::int64_t kDayNs = 86'400'000'000'000LL;
inline constexpr std::int64_t kEveningNs = (20 * 60 + 1) * 60'000'000'000LL;  // 20:01 from midnight

// Not NaT, and far enough from the smallest time for day arithmetic.
inline bool plain_time(std::int64_t ns) noexcept { return ns >= kNoTime + 2 * kDayNs; }

inline std::int64_t floor_to_day(std::int64_t ns) noexcept {
  const std::int64_t r = ns % kDayNs;
  return r < 0 ? ns - r - kDayNs : ns - r;
}

// The trading day of `ns` in *out; false when the calendar holds none (or
// ns is NaT).
bool trading_day_of(const strided<std::int64_t>& days, std::int64_t ns, std::int64_t* out) noexcept;

// The trading days of the times t[0..n) as runs: emit(begin, end, day) for
// rows [begin, end) that share `day`, in row order.  Returns how many
// leading rows were answered (n when all): the caller deals with row k =
// result onwards (a NaT, a time past the calendar's end).
template <typename Emit>
std::int64_t trading_day_runs(const strided<std::int64_t>& days, const std::int64_t* t, std::int64_t n,
                              Emit&& emit) {
  // The answer is constant over [midnight, 20:01) and over [20:01, next
  // midnight) of each date, so a row inside the current span costs two
  // comparisons and the calendar is searched once per span.
  std::int64_t lo = 1, hi = 0, day = 0, begin = 0;
  for (std::int64_t k = 0; k < n; ++k) {
    const std::int64_t ns = t[k];
    if (ns >= lo && ns < hi) continue;
    if (k > begin) emit(begin, k, day);
    begin = k;
    if (!plain_time(ns) || !trading_day_of(days, ns, &day)) return k;
    const std::int64_t midnight = floor_to_day(ns), evening = midnight + kEveningNs;
    if (ns < evening) {
      lo = midnight;
      hi = evening;
    } else {
      lo = evening;
      hi = midnight + kDayNs;
    }
  }
  if (n > begin) emit(begin, n, day);
  return n;
}

}  // namespace zx::almanac
