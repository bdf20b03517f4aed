#include "core/scrub/stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zx::scrub {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The k-th smallest value (0-based).
double order_stat(std::span<double> v, std::size_t k) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// After order_stat(v, k): the (k+1)-th smallest is the least value above k.
double next_order_stat(std::span<double> v, std::size_t k) {
  return *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(k) + 1, v.end());
}

inline double zero_nan(double x) { return x == x ? x : 0.0; }

// numpy's pairwise sum of f(a[i]): blocks of at most 128 split in halves (a
// multiple of eight), each added in eight running sums.  f is applied on the
// fly, so a sum of squares needs no array of its own.
template <typename F>
double pairwise(const double* a, std::size_t n, const F& f) {
  if (n < 8) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += f(a[i]);
    return s;
  }
  if (n <= 128) {
    double r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = f(a[j]);
    std::size_t i = 8;
    for (; i + 8 <= n; i += 8) {
      for (std::size_t j = 0; j < 8; ++j) r[j] += f(a[i + j]);
    }
    double s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) s += f(a[i]);
    return s;
  }
  std::size_t half = n / 2;
  half -= half % 8;
  return pairwise(a, half, f) + pairwise(a + half, n - half, f);
}

}  // namespace

void gather_values(std::span<const double> column, std::vector<double>& out) {
  out.clear();
  for (double x : column) {
    if (x == x) out.push_back(x);
  }
}

double median_of(std::span<double> v) {
  const std::size_t n = v.size();
  if (n == 0) return kNaN;
  const std::size_t k = n / 2;
  const double upper = order_stat(v, k);
  if (n % 2) return upper;
  const double lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k));
  return (lower + upper) / 2;
}

double percentile_of(std::span<double> v, double p) {
  const std::size_t n = v.size();
  if (n == 0) return kNaN;
  const double h = static_cast<double>(n - 1) * (p / 100);
  const double below = std::floor(h);
  const auto k = static_cast<std::size_t>(below);
  const double a = order_stat(v, k);
  const double t = h - below;
  if (t == 0 || k + 1 >= n) return a;
  const double b = next_order_stat(v, k);
  // numpy's lerp: from the nearer end, so that t = 1 gives b exactly.
  const double d = b - a;
  return t >= 0.5 ? b - d * (1 - t) : a + d * t;
}

double median_abs_deviation(std::span<double> values, double centre) {
  for (double& x : values) x = std::fabs(x - centre);
  return median_of(values);
}

double sum_skipna(std::span<const double> column) { return pairwise(column.data(), column.size(), zero_nan); }

value_range range_of(std::span<const double> column) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  std::size_t count = 0;
  for (double x : column) {
    count += x == x;
    // NaN compares false, so it moves neither bound.
    lo = x < lo ? x : lo;
    hi = x > hi ? x : hi;
  }
  return {count, lo, hi};
}

moments moments_of(std::span<const double> column, unsigned parts) {
  return moments_of(column, parts, range_of(column));
}

moments moments_of(std::span<const double> column, unsigned parts, const value_range& e) {
  moments m;
  m.count = e.count;
  if (e.count == 0) {
    m.mean = m.std = m.min = m.max = kNaN;
    return m;
  }
  m.min = e.min;
  m.max = e.max;
  m.mean = m.std = kNaN;
  if (!(parts & with_mean)) return m;
  m.mean = sum_skipna(column) / static_cast<double>(e.count);
  if ((parts & with_std) != with_std || e.count < 2) return m;
  // Two passes, as pandas takes the variance: squared deviations from the
  // mean, NaN cells as 0, added as numpy adds.
  const double mean = m.mean;
  const double squares = pairwise(column.data(), column.size(), [mean](double x) {
    const double d = mean - x;
    return zero_nan(x == x ? d * d : 0.0);
  });
  m.std = std::sqrt(squares / static_cast<double>(e.count - 1));
  return m;
}

}  // namespace zx::scrub
