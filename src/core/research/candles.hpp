// Candles of calendar windows from sorted bars: the bars of a window are
// found by two binary searches on the bar times, and each column reduces to
// one value (first, last, sum, maximum or minimum).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zx::research {

// Bars [first, last) of one window; first == last when it holds none.
struct bar_range {
  std::size_t first, last;
  bool empty() const noexcept { return first == last; }
};

// The bars with from <= t <= to (both ends inclusive) of ascending times.
bar_range cut(const std::int64_t* t, std::size_t n, std::int64_t from, std::int64_t to) noexcept;

// The same range, searched outward from position `hint` (galloping): the cost
// grows with the log of the distance between the hint and the range, so
// windows taken in order, each hinted with the last one's first bar, cost a
// few steps each instead of a search of all bars.
bar_range cut_near(const std::int64_t* t, std::size_t n, std::int64_t from, std::int64_t to,
                   std::size_t hint) noexcept;

// Whether t[0] <= t[1] <= ... (the searches above need it).
bool ascending(const std::int64_t* t, std::size_t n) noexcept;

// Nanoseconds of a "%Y-%m-%d %H:%M:%S" text as the windows write their
// bounds, as pd.Timestamp reads it; nothing for any other text, or a year
// outside 1678..2261 (left to pandas, with its own range check).
std::optional<std::int64_t> window_bound_ns(std::string_view text) noexcept;

enum class reduce { first, last, sum, max, min };

// One value per range.  Sums, maxima and minima skip NaN; an all-NaN (or
// empty) sum is 0, an all-NaN maximum or minimum NaN.
void reduce_double(reduce how, const double* col, std::ptrdiff_t stride, const std::vector<bar_range>& ranges,
                   double* out) noexcept;
// Whole numbers have no missing value; the sum wraps as numpy's does.
void reduce_int64(reduce how, const std::int64_t* col, std::ptrdiff_t stride,
                  const std::vector<bar_range>& ranges, std::int64_t* out) noexcept;

}  // namespace zx::research
