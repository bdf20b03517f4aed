#include "core/research/candles.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/time/civil.hpp"

namespace zx::research {

namespace {

// A column read at a stride, or (the common case, worth its own code: the
// compiler unrolls and vectorises it) contiguously.
struct strided {
  const double* p;
  std::ptrdiff_t stride;
  double operator[](std::size_t i) const noexcept { return p[static_cast<std::ptrdiff_t>(i) * stride]; }
  strided from(std::size_t i) const noexcept { return {p + static_cast<std::ptrdiff_t>(i) * stride, stride}; }
};
struct contiguous {
  const double* p;
  double operator[](std::size_t i) const noexcept { return p[i]; }
  contiguous from(std::size_t i) const noexcept { return {p + i}; }
};

// numpy's pairwise summation, so a window's sum is the very double that
// pandas gives (NaN counted as 0, as its skipping sum fills them).
template <class Col>
double pairwise(Col a, std::size_t n) noexcept {
  auto at = [&](std::size_t i) {
    const double v = a[i];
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
  return pairwise(a, n2) + pairwise(a.from(n2), n - n2);
}

// numpy's add.reduce: the first value, plus the pairwise sum of the rest.
template <class Col>
double nansum(Col a, std::size_t n) noexcept {
  if (n == 0) return 0.0;
  const double first = std::isnan(a[0]) ? 0.0 : a[0];
  if (n <= 8) {  // pairwise's short case, here without a call
    double res = 0.0;
    for (std::size_t i = 1; i < n; ++i) res += std::isnan(a[i]) ? 0.0 : a[i];
    return first + res;
  }
  return first + pairwise(a.from(1), n - 1);
}

// The greatest (more: the least) non-NaN value of a[lo, hi), the first of
// equal ones, NaN when there is none: one value kept, NaN never comparing
// greater.
template <bool more, class Col>
double nanextreme_in_order(Col a, std::size_t lo, std::size_t hi) noexcept {
  double v = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t i = lo; i < hi; ++i) {
    const double x = a[i];
    if (!std::isnan(x) && (std::isnan(v) || (more ? x > v : x < v))) v = x;
  }
  return v;
}

// The same without a test per value: a NaN never replaces the value kept,
// and a long range goes over four interleaved lanes (no chain of dependent
// compares).  Equal doubles are the same value but for 0 and -0, so the
// answer is exact unless it is a zero (which may be either) or the infinity
// it starts from (no non-NaN value, or only that infinity): those ranges are
// taken again in order.
template <bool more, class Col>
double nanextreme(Col a, std::size_t lo, std::size_t hi) noexcept {
  constexpr double start =
      more ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  auto keep = [](double x, double v) { return (more ? x > v : x < v) ? x : v; };
  if (hi - lo < 16) {  // a short range: one lane, no setup
    double v = start;
    for (std::size_t i = lo; i < hi; ++i) v = keep(a[i], v);
    if (v == 0.0 || v == start) return nanextreme_in_order<more>(a, lo, hi);
    return v;
  }
  double v0 = start, v1 = start, v2 = start, v3 = start;
  std::size_t i = lo;
  for (; i + 4 <= hi; i += 4) {
    v0 = keep(a[i], v0);
    v1 = keep(a[i + 1], v1);
    v2 = keep(a[i + 2], v2);
    v3 = keep(a[i + 3], v3);
  }
  for (; i < hi; ++i) v0 = keep(a[i], v0);
  const double v = keep(keep(v1, v0), keep(v3, v2));
  if (v == 0.0 || v == start) return nanextreme_in_order<more>(a, lo, hi);
  return v;
}

template <class Col>
void reduce_ranges(reduce how, Col col, const bar_range* rs, std::size_t m, double* out) noexcept {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  switch (how) {
    case reduce::first:
      for (std::size_t k = 0; k < m; ++k) out[k] = rs[k].empty() ? nan : col[rs[k].first];
      break;
    case reduce::last:
      for (std::size_t k = 0; k < m; ++k) out[k] = rs[k].empty() ? nan : col[rs[k].last - 1];
      break;
    case reduce::sum:
      for (std::size_t k = 0; k < m; ++k) out[k] = nansum(col.from(rs[k].first), rs[k].last - rs[k].first);
      break;
    case reduce::max:
      for (std::size_t k = 0; k < m; ++k) out[k] = nanextreme<true>(col, rs[k].first, rs[k].last);
      break;
    case reduce::min:
      for (std::size_t k = 0; k < m; ++k) out[k] = nanextreme<false>(col, rs[k].first, rs[k].last);
      break;
  }
}

}  // namespace

bar_range cut(const std::int64_t* t, std::size_t n, std::int64_t from, std::int64_t to) noexcept {
  const std::int64_t* lo = std::lower_bound(t, t + n, from);
  const std::int64_t* hi = std::upper_bound(lo, t + n, to);
  return {static_cast<std::size_t>(lo - t), static_cast<std::size_t>(hi - t)};
}

namespace {

// The first position in [0, n] whose time fails `keep` (times ascending, so
// `keep` holds on a prefix), found by doubling steps out of `h`.
template <class Keep>
std::size_t partition_from(const std::int64_t* t, std::size_t n, std::size_t h, Keep keep) noexcept {
  if (h > n) h = n;
  std::size_t lo = 0, hi = n;
  if (h < n && keep(t[h])) {
    lo = h + 1;  // keep(t[lo - 1]) holds
    for (std::size_t step = 1;; step <<= 1) {
      const std::size_t probe = lo + step - 1;
      if (probe >= n) break;
      if (!keep(t[probe])) {
        hi = probe;
        break;
      }
      lo = probe + 1;
    }
  } else {
    hi = h;  // the answer is at most hi
    for (std::size_t step = 1;; step <<= 1) {
      if (hi < step) break;
      const std::size_t probe = hi - step;
      if (keep(t[probe])) {
        lo = probe + 1;
        break;
      }
      hi = probe;
    }
  }
  return static_cast<std::size_t>(std::partition_point(t + lo, t + hi, keep) - t);
}

unsigned digits(std::string_view s, std::size_t at, std::size_t len, bool& ok) noexcept {
  unsigned v = 0;
  for (std::size_t i = at; i < at + len; ++i) {
    if (s[i] < '0' || s[i] > '9') ok = false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return v;
}

}  // namespace

bar_range cut_near(const std::int64_t* t, std::size_t n, std::int64_t from, std::int64_t to,
                   std::size_t hint) noexcept {
  if (hint > n) hint = n;
  // Windows taken newest first end where the last one began: the range's
  // end is then the hint itself, and its start a few bars back.
  std::size_t hi = hint;
  if (!((hint == 0 || t[hint - 1] <= to) && (hint == n || t[hint] > to)))
    hi = partition_from(t, n, hint, [to](std::int64_t v) { return v <= to; });
  std::size_t lo = hi;
  for (int step = 0; step < 8 && lo > 0 && t[lo - 1] >= from; ++step) --lo;
  if (lo > 0 && t[lo - 1] >= from)
    lo = partition_from(t, n, lo, [from](std::int64_t v) { return v < from; });
  else if (lo == hi)
    lo = partition_from(t, n, hi, [from](std::int64_t v) { return v < from; });
  return {lo, std::max(lo, hi)};
}

bool ascending(const std::int64_t* t, std::size_t n) noexcept {
  // Four pairs a step, their results and-ed without a branch.
  std::size_t i = 1;
  for (; i + 4 <= n; i += 4) {
    const bool ok = (t[i] >= t[i - 1]) & (t[i + 1] >= t[i]) & (t[i + 2] >= t[i + 1]) & (t[i + 3] >= t[i + 2]);
    if (!ok) return false;
  }
  for (; i < n; ++i)
    if (t[i] < t[i - 1]) return false;
  return true;
}

std::optional<std::int64_t> window_bound_ns(std::string_view s) noexcept {
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  bool ok = true;
  const unsigned y = digits(s, 0, 4, ok), mo = digits(s, 5, 2, ok), d = digits(s, 8, 2, ok),
                 h = digits(s, 11, 2, ok), mi = digits(s, 14, 2, ok), se = digits(s, 17, 2, ok);
  if (!ok || y < 1678 || y > 2261 || !civil::valid_date(static_cast<int>(y), mo, d) || h > 23 || mi > 59 ||
      se > 59)
    return std::nullopt;
  const std::int64_t day = civil::days_from_civil(static_cast<int>(y), mo, d);
  return day * civil::ns_per_day +
         (static_cast<std::int64_t>(h) * 3600 + mi * 60 + se) * civil::ns_per_second;
}

void reduce_double(reduce how, const double* col, std::ptrdiff_t stride, const std::vector<bar_range>& ranges,
                   double* out) noexcept {
  if (stride == 1)
    reduce_ranges(how, contiguous{col}, ranges.data(), ranges.size(), out);
  else
    reduce_ranges(how, strided{col, stride}, ranges.data(), ranges.size(), out);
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
