// The minute times of one trading day: a window cut from a code's ascending
// bar times, with the previous trading day's later minutes copied on when
// asked.  Binary searches over the stored column, read in place.
#pragma once

#include <cstdint>
#include <vector>

#include "core/almanac/dividers.hpp"

namespace zx::almanac {

struct minute_window {
  std::int64_t start = 0;  // inclusive
  std::int64_t end = 0;    // inclusive
  bool fill = false;
  std::int64_t pre_end = 0;      // the previous trading day's 15:30
  std::int64_t pre_delta = 0;    // end - pre_end
  std::int64_t empty_start = 0;  // start of the copied span when the day has no minute
};

// Ascending, distinct times in [start, end], plus (fill) the times of
// [last found - pre_delta, pre_end] shifted by pre_delta.
std::vector<std::int64_t> trading_minutes(const strided<double>& times, const minute_window& w);

// Index of the last element < day (-1: none) and of the first > day (size: none).
std::int64_t before_day(const strided<std::int64_t>& days, std::int64_t day) noexcept;
std::int64_t after_day(const strided<std::int64_t>& days, std::int64_t day) noexcept;

}  // namespace zx::almanac
