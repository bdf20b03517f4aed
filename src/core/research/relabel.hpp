// Labels of minute-step bars: a bar whose minute ends in 4 or 9 is shown at
// the next minute (11:29 as 11:30:00, 14:59 as 15:00:00 of its day), except
// the last bar, which moves only under the closing rule (a 14:59 bar when
// the request's end time is neither in hour 14 nor at minute 59).  Times are
// int64 nanoseconds, naive wall clock; the least int64 is NaT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zx::research {

inline constexpr std::int64_t nat = INT64_MIN;

// True when the closing rule needs the end time: the last bar sits at 14:59.
bool last_at_1459(const std::int64_t* t, std::size_t n) noexcept;

struct end_clock {
  int hour, minute;
};

// One pass: the new labels (n, or n + 1 in the one-minute mode when the
// closing rule adds 15:00:00).  `end` is read only when last_at_1459().
std::vector<std::int64_t> relabel(const std::int64_t* t, std::size_t n, end_clock end, bool oneminute);

// Whether forward fill can use `t` directly: ascending, each time once, no
// NaT.
bool strictly_ascending(const std::int64_t* t, std::size_t n) noexcept;

// For each label, the position of the last bar at or before it (forward
// fill); -1 where none.  `t` strictly ascending.
std::vector<std::int64_t> pad_positions(const std::int64_t* t, std::size_t n,
                                        const std::vector<std::int64_t>& labels);

}  // namespace zx::research
