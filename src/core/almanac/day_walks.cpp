/*
 * Answers calendar walks by binary search over a sorted copy of the day list. Each walk builds a
 * day_line, inserts an argument missing from it, and turns positions into a result that steps
 * around the inserted entry. Entries hold views, so the caller's texts must outlive any search of
 * the line.
 */
#include "core/almanac/day_walks.hpp"

#include <algorithm>
#include <limits>

namespace zx::almanac {

namespace {

// Python slice bounds: clamped to [0, n], empty when begin >= end.
span_of_days slice(std::int64_t begin, std::int64_t end, std::size_t n) {
  const auto size = static_cast<std::int64_t>(n);
  begin = std::clamp<std::int64_t>(begin, 0, size);
  end = std::clamp<std::int64_t>(end, 0, size);
  if (begin >= end) return {};
  return {static_cast<std::size_t>(begin), static_cast<std::size_t>(end)};
}

// Pins an overflowing sum to the limit on b's side, so slice can still clamp it: 1 plus the
// largest int64 stays at that limit and becomes n.
std::int64_t add_saturated(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

}  // namespace

day_line::day_line(std::span<const std::string_view> days) {
  // Room for the two texts date_range may add, so neither insertion reallocates.
  entries_.reserve(days.size() + 2);
  for (std::size_t i = 0; i < days.size(); ++i) entries_.push_back({days[i], static_cast<std::int64_t>(i)});
  auto less = [](const entry& a, const entry& b) { return a.text < b.text; };
  // The calendar comes ascending; sort only when it does not.
  if (!std::is_sorted(entries_.begin(), entries_.end(), less))
    std::stable_sort(entries_.begin(), entries_.end(), less);
}

bool day_line::contains(std::string_view s) const noexcept {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), s,
                             [](const entry& a, std::string_view t) { return a.text < t; });
  return it != entries_.end() && it->text == s;
}

void day_line::add(std::string_view s) {
  auto it = std::upper_bound(entries_.begin(), entries_.end(), s,
                             [](std::string_view t, const entry& a) { return t < a.text; });
  entries_.insert(it, {s, added});
}

std::size_t day_line::position(std::string_view s) const noexcept {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), s,
                             [](const entry& a, std::string_view t) { return a.text < t; });
  return static_cast<std::size_t>(it - entries_.begin());
}

std::optional<std::int64_t> last_trade_day(std::span<const std::string_view> days, std::string_view s) {
  day_line line(days);
  if (!line.contains(s)) line.add(s);
  const std::size_t p = line.position(s);
  // If s was inserted, p is its own entry, so p - 1 is a calendar day either way.
  if (p > 0) return line.source(p - 1);
  // Nothing before s: the calendar's first trading day.
  for (std::size_t i = 0; i < line.size(); ++i)
    if (line.source(i) != day_line::added) return line.source(i);
  return std::nullopt;
}

walk_result date_range(std::span<const std::string_view> days, std::string_view s, std::string_view e) {
  day_line line(days);
  std::int64_t soff = 0, eoff = 1;
  if (!line.contains(s)) {
    line.add(s);
    soff = 1;
  }
  if (!line.contains(e)) {  // after s went in: e == s is then present
    line.add(e);
    eoff = 0;
  }
  // Positions are read only after both insertions, since adding an e below s moves s. With days
  // 0102, 0103, 0105, s 0103 and e 0104, begin is 1 and end is 2, giving 0103 alone.
  const auto begin = static_cast<std::int64_t>(line.position(s)) + soff;
  const auto end = static_cast<std::int64_t>(line.position(e)) + eoff;
  // Read before the return moves line away.
  const std::size_t n = line.size();
  return {std::move(line), slice(begin, end, n)};
}

walk_result date_count(std::span<const std::string_view> days, std::string_view s, std::int64_t count) {
  day_line line(days);
  std::int64_t offset = count < 0 ? 1 : 0;
  if (!line.contains(s)) {
    line.add(s);
    if (count < 0) offset -= 1;
    if (count > 0) offset += 1;
  }
  // The exclusive end for a negative count, the start otherwise. With days 0102, 0103, 0105 and s
  // 0104 inserted at 2, count -2 gives ix 2 and [0, 2); count 2 gives ix 3 and [3, 4), cut short
  // by the calendar's end.
  const std::int64_t ix = static_cast<std::int64_t>(line.position(s)) + offset;
  const std::size_t n = line.size();
  span_of_days r = count < 0 ? slice(std::max<std::int64_t>(add_saturated(ix, count), 0), ix, n)
                             : slice(ix, add_saturated(ix, count), n);
  return {std::move(line), r};
}

}  // namespace zx::almanac
