/*
 * Cuts one day's minutes from an ascending time column by binary search and, when fill is set,
 * extends them with earlier minutes moved forward by pre_delta.
 */
#include "core/almanac/trading_minutes.hpp"

#include <algorithm>

namespace zx::almanac {

namespace {
// Appends the times in [lo, hi] shifted by `shift`.
void append_span(const strided<double>& times, std::int64_t lo, std::int64_t hi, std::int64_t shift,
                 std::vector<std::int64_t>& out) {
  if (hi < lo) return;
  // Half-open index range: times equal to lo or hi are both kept.
  const std::int64_t b = search_left(times, lo), e = search_right(times, hi);
  for (std::int64_t i = b; i < e; ++i) out.push_back(static_cast<std::int64_t>(times[i]) + shift);
}
}  // namespace

std::vector<std::int64_t> trading_minutes(const strided<double>& times, const minute_window& w) {
  std::vector<std::int64_t> out;
  append_span(times, w.start, w.end, 0, out);
  if (w.fill) {
    // Starts at the last found minute moved back by pre_delta, so that minute can come out twice:
    // last 1000 with delta 600 copies from 400, which lands on 1000 again. The unique below drops
    // the repeat.
    const std::int64_t from = out.empty() ? w.empty_start : out.back() - w.pre_delta;
    append_span(times, from, w.pre_end, w.pre_delta, out);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

std::int64_t before_day(const strided<std::int64_t>& days, std::int64_t day) noexcept {
  return search_left(days, day) - 1;
}
std::int64_t after_day(const strided<std::int64_t>& days, std::int64_t day) noexcept {
  return search_right(days, day);
}

}  // namespace zx::almanac
