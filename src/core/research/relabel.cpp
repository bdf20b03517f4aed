/*
 * Shifts the time labels of a bar series and maps labels back to bars. relabel splits each time
 * into day, hour and minute and emits labels in input order; pad_positions finds the last bar at
 * or before each label, provided the bars pass strictly_ascending. last_at_1459 tells beforehand
 * whether the end time can matter at all.
 */
#include "core/research/relabel.hpp"

#include <algorithm>

#include "core/time/civil.hpp"

namespace zx::research {

namespace {

constexpr std::int64_t ns_minute = 60 * civil::ns_per_second;
constexpr std::int64_t ns_hour = 60 * ns_minute;
constexpr std::int64_t ns_us = 1000;

struct clock_of {
  std::int64_t day_start;
  int hour, minute;
};

clock_of split(std::int64_t v) noexcept {
  const std::int64_t day = civil::midnight(v);
  const std::int64_t in_day = v - day;
  return {day, static_cast<int>(in_day / ns_hour), static_cast<int>((in_day / ns_minute) % 60)};
}

// Both parts of the end time must differ: an end of 15:00 moves a 14:59 bar, while 14:30 or 15:59
// leaves it.
bool closing_rule(const clock_of& c, end_clock e) noexcept {
  return c.hour == 14 && c.minute == 59 && e.hour != 14 && e.minute != 59;
}

// Whole microseconds (a calendar date-time keeps no finer part), towards the
// past as the conversion floors.
std::int64_t floor_us(std::int64_t v) noexcept {
  // Division truncates towards zero, so a negative remainder needs one step down: -1500 gives q =
  // -1, then -2, hence -2000.
  std::int64_t q = v / ns_us;
  if (v % ns_us < 0) --q;
  return q * ns_us;
}

}  // namespace

bool last_at_1459(const std::int64_t* t, std::size_t n) noexcept {
  if (n == 0 || t[n - 1] == nat) return false;
  const clock_of c = split(t[n - 1]);
  return c.hour == 14 && c.minute == 59;
}

std::vector<std::int64_t> relabel(const std::int64_t* t, std::size_t n, end_clock end, bool oneminute) {
  std::vector<std::int64_t> out;
  out.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t v = t[i];
    if (v == nat) {
      out.push_back(v);
      continue;
    }
    const clock_of c = split(v);
    const bool last = i + 1 == n;
    if (oneminute) {
      out.push_back(v);
      if (last && closing_rule(c, end)) out.push_back(c.day_start + 15 * ns_hour);
      continue;
    }
    const int digit = c.minute % 10;
    // The last bar is held back even at 14:59, so that it meets the closing rule below. Seconds
    // survive only in the general shift: 10:04:30 becomes 10:05:30, but 14:59:30 becomes 15:00:00.
    if ((digit == 4 || digit == 9) && !last) {
      if (c.hour == 14 && c.minute == 59)
        out.push_back(c.day_start + 15 * ns_hour);
      else if (c.hour == 11 && c.minute == 29)
        out.push_back(c.day_start + 11 * ns_hour + 30 * ns_minute);
      else
        out.push_back(floor_us(v) + ns_minute);
    } else if (last && closing_rule(c, end)) {
      out.push_back(c.day_start + 15 * ns_hour);
    } else {
      out.push_back(v);
    }
  }
  return out;
}

bool strictly_ascending(const std::int64_t* t, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    // NaT is the least int64, so at the front it would pass the order test.
    if (t[i] == nat) return false;
    if (i && t[i] <= t[i - 1]) return false;
  }
  return true;
}

std::vector<std::int64_t> pad_positions(const std::int64_t* t, std::size_t n,
                                        const std::vector<std::int64_t>& labels) {
  std::vector<std::int64_t> pos(labels.size());
  // Labels lie at or just after their own bar: walk forward from the last
  // answer, and search only when a label goes back in time.
  std::size_t p = 0;
  for (std::size_t j = 0; j < labels.size(); ++j) {
    const std::int64_t l = labels[j];
    // p counts the bars at or before the label. If bar p - 1 is already later, the answer lies
    // among the first p, so only those are searched; a NaT label ends at p = 0, hence -1.
    if (p > 0 && t[p - 1] > l) p = static_cast<std::size_t>(std::upper_bound(t, t + p, l) - t);
    while (p < n && t[p] <= l) ++p;
    pos[j] = static_cast<std::int64_t>(p) - 1;
  }
  return pos;
}

}  // namespace zx::research
