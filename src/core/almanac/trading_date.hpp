// The trading day of a moment over a calendar of midnight nanoseconds: from
// 20:01 on, the first trading day after the moment's date; before, its own
// date when that is a trading day, else the next one.  One moment, or a
// whole column of bar times in one pass.
#pragma once

#include <cstdint>

#include "core/almanac/dividers.hpp"

namespace zx::almanac {

inline constexpr std::int64_t kNoTime = INT64_MIN;  // NaT

// Not NaT, and far enough from the smallest time for day arithmetic.
inline bool plain_time(std::int64_t ns) noexcept { return ns >= kNoTime + 2 * 86'400'000'000'000LL; }

// The trading day of `ns` in *out; false when the calendar holds none (or
// ns is NaT).
bool trading_day_of(const strided<std::int64_t>& days, std::int64_t ns, std::int64_t* out) noexcept;

// out[k] = trading day of t[k] for the leading rows that have one; returns
// how many (n when all): the caller deals with row k = result onwards.
std::int64_t trading_days_of(const strided<std::int64_t>& days, const std::int64_t* t, std::int64_t n,
                             std::int64_t* out) noexcept;

}  // namespace zx::almanac
