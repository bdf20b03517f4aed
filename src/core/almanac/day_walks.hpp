// Walks over a list of "%Y%m%d" day texts: the trading day before a day,
// the trading days between two days, a count of trading days from a day.
// Each walk places its argument among the days as if appended and sorted
// with them (texts compare bytewise, the order of the host's str for these
// texts), so a day that is not a trading day is found by its position
// without ever being part of a result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zx::almanac {

// The day list, sorted, with the texts that the walk added.
class day_line {
 public:
  static constexpr std::int64_t added = -1;

  explicit day_line(std::span<const std::string_view> days);

  bool contains(std::string_view s) const noexcept;
  // Appends s in its sorted place (after any equal text, as a stable sort
  // of the appended list does).
  void add(std::string_view s);
  // First position of s (the list's index()); s must be present.
  std::size_t position(std::string_view s) const noexcept;
  std::size_t size() const noexcept { return entries_.size(); }
  // Index of the entry in the input days, or `added`.
  std::int64_t source(std::size_t i) const noexcept { return entries_[i].source; }

 private:
  struct entry {
    std::string_view text;
    std::int64_t source;
  };
  std::vector<entry> entries_;
};

// Positions [begin, end) of a result within a day_line (empty when
// begin >= end), so the caller maps them back to its own objects.
struct span_of_days {
  std::size_t begin = 0, end = 0;
};

// The last trading day strictly before s; the first trading day when none
// lies before s; nullopt when the list is empty.  An index into `days`.
std::optional<std::int64_t> last_trade_day(std::span<const std::string_view> days, std::string_view s);

// Every trading day d with s <= d <= e, in ascending order.
struct walk_result {
  day_line line;
  span_of_days range;
};
walk_result date_range(std::span<const std::string_view> days, std::string_view s, std::string_view e);

// count > 0: the first count trading days on or after s; count < 0: the
// last -count on or before s; 0: none.
walk_result date_count(std::span<const std::string_view> days, std::string_view s, std::int64_t count);

}  // namespace zx::almanac
