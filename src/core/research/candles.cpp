#include "core/research/candles.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zx::research {

namespace {

// numpy's pairwise summation, so a window's sum is the very double that
// pandas gives (NaN counted as 0, as its skipping sum fills them).
double pairwise(const double* a, std::size_t n, std::ptrdiff_t stride) noexcept {
  auto at = [&](std::size_t i) {
    const double v = a[static_cast<std::ptrdiff_t>(i) * stride];
    return std::isnan(v) ? 0.0 : v;
  };
  if (n < 8) {
    double res = 0.0;
    for (std::size_t i = 0; i < n; ++i) res += at(i);
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = at(j);
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8)
      for (std::size_t j = 0; j < 8; ++j) r[j] += at(i + j);
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += at(i);
    return res;
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise(a, n2, stride) + pairwise(a + static_cast<std::ptrdiff_t>(n2) * stride, n - n2, stride);
}

// numpy's add.reduce: the first value, plus the pairwise sum of the rest.
double nansum(const double* a, std::size_t n, std::ptrdiff_t stride) noexcept {
  if (n == 0) return 0.0;
  const double first = std::isnan(a[0]) ? 0.0 : a[0];
  return first + pairwise(a + stride, n - 1, stride);
}

}  // namespace

bar_range cut(const std::int64_t* t, std::size_t n, std::int64_t from, std::int64_t to) noexcept {
  const std::int64_t* lo = std::lower_bound(t, t + n, from);
  const std::int64_t* hi = std::upper_bound(lo, t + n, to);
  return {static_cast<std::size_t>(lo - t), static_cast<std::size_t>(hi - t)};
}

void reduce_double(reduce how, const double* col, std::ptrdiff_t stride, const std::vector<bar_range>& ranges,
                   double* out) noexcept {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const bar_range r = ranges[k];
    auto at = [&](std::size_t i) { return col[static_cast<std::ptrdiff_t>(i) * stride]; };
    double v = nan;
    switch (how) {
      case reduce::first:
        v = r.empty() ? nan : at(r.first);
        break;
      case reduce::last:
        v = r.empty() ? nan : at(r.last - 1);
        break;
      case reduce::sum:
        v = nansum(col + static_cast<std::ptrdiff_t>(r.first) * stride, r.last - r.first, stride);
        break;
      case reduce::max:
        for (std::size_t i = r.first; i < r.last; ++i)
          if (!std::isnan(at(i)) && (std::isnan(v) || at(i) > v)) v = at(i);
        break;
      case reduce::min:
        for (std::size_t i = r.first; i < r.last; ++i)
          if (!std::isnan(at(i)) && (std::isnan(v) || at(i) < v)) v = at(i);
        break;
    }
    out[k] = v;
  }
}

void reduce_int64(reduce how, const std::int64_t* col, std::ptrdiff_t stride,
                  const std::vector<bar_range>& ranges, std::int64_t* out) noexcept {
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const bar_range r = ranges[k];
    auto at = [&](std::size_t i) { return col[static_cast<std::ptrdiff_t>(i) * stride]; };
    std::int64_t v = 0;
    if (!r.empty()) {
      switch (how) {
        case reduce::first:
          v = at(r.first);
          break;
        case reduce::last:
          v = at(r.last - 1);
          break;
        case reduce::sum: {
          std::uint64_t s = 0;  // numpy's int64 sum wraps
          for (std::size_t i = r.first; i < r.last; ++i) s += static_cast<std::uint64_t>(at(i));
          v = static_cast<std::int64_t>(s);
          break;
        }
        case reduce::max:
          v = at(r.first);
          for (std::size_t i = r.first; i < r.last; ++i) v = std::max(v, at(i));
          break;
        case reduce::min:
          v = at(r.first);
          for (std::size_t i = r.first; i < r.last; ++i) v = std::min(v, at(i));
          break;
      }
    }
    out[k] = v;
  }
}

}  // namespace zx::research
