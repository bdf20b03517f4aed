// The rescales and the three-deviation clipping over a table whose rows are
// contiguous, in sweeps along the rows: every column's statistics are kept
// side by side and the result is written row-major, so the table is never
// reordered by columns (which costs more than all the arithmetic).  Each
// column is still summed exactly as numpy's pairwise sum of that column.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/scrub/steps.hpp"

namespace zx::scrub {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline double zero_nan(double x) { return x == x ? x : 0.0; }

struct sweep {
  const double* data;
  std::size_t cols;
  std::ptrdiff_t row_step;
  const double* row(std::size_t i) const { return data + static_cast<std::ptrdiff_t>(i) * row_step; }
};

// sums[c] = numpy's pairwise sum of f(x, c) over rows [first, first + n) of
// column c: blocks of at most 128 rows split in halves (a multiple of
// eight), each added in eight running sums.  `scratch` holds the running
// sums (8 x cols) and a row of partial sums per level of halving.
template <typename F>
void pairwise_rows(const sweep& t, std::size_t first, std::size_t n, const F& f, double* sums,
                   std::vector<double>& scratch, std::size_t depth) {
  const std::size_t cols = t.cols;
  if (n < 8) {
    std::fill(sums, sums + cols, 0.0);
    for (std::size_t i = first; i < first + n; ++i) {
      const double* x = t.row(i);
      for (std::size_t c = 0; c < cols; ++c) sums[c] += f(x[c], c);
    }
    return;
  }
  if (n <= 128) {
    double* r = scratch.data();  // r[j * cols + c]
    for (std::size_t j = 0; j < 8; ++j) {
      const double* x = t.row(first + j);
      for (std::size_t c = 0; c < cols; ++c) r[j * cols + c] = f(x[c], c);
    }
    std::size_t i = 8;
    for (; i + 8 <= n; i += 8) {
      for (std::size_t j = 0; j < 8; ++j) {
        const double* x = t.row(first + i + j);
        double* rj = r + j * cols;
        for (std::size_t c = 0; c < cols; ++c) rj[c] += f(x[c], c);
      }
    }
    for (std::size_t c = 0; c < cols; ++c) {
      sums[c] = ((r[c] + r[cols + c]) + (r[2 * cols + c] + r[3 * cols + c])) +
                ((r[4 * cols + c] + r[5 * cols + c]) + (r[6 * cols + c] + r[7 * cols + c]));
    }
    for (; i < n; ++i) {
      const double* x = t.row(first + i);
      for (std::size_t c = 0; c < cols; ++c) sums[c] += f(x[c], c);
    }
    return;
  }
  std::size_t half = n / 2;
  half -= half % 8;
  // The left half's sums wait in this level's row while the right half runs.
  const std::size_t level = (8 + depth) * cols;
  if (scratch.size() < level + cols) scratch.resize(level + cols);
  pairwise_rows(t, first, half, f, sums, scratch, depth + 1);
  std::copy(sums, sums + cols, scratch.data() + level);
  pairwise_rows(t, first + half, n - half, f, sums, scratch, depth + 1);
  const double* left = scratch.data() + level;
  for (std::size_t c = 0; c < cols; ++c) sums[c] = left[c] + sums[c];
}

struct column_stats {
  std::vector<double> lo, hi, mean, std;
  std::vector<std::size_t> count;
};

// Count and extremes always, the mean and the sample deviation as asked,
// with the same arithmetic as moments_of on each column.
column_stats stats_of(const sweep& t, std::size_t rows, bool mean, bool deviation) {
  const std::size_t cols = t.cols;
  column_stats s;
  s.lo.assign(cols, std::numeric_limits<double>::infinity());
  s.hi.assign(cols, -std::numeric_limits<double>::infinity());
  s.count.assign(cols, 0);
  s.mean.assign(cols, kNaN);
  s.std.assign(cols, kNaN);
  std::size_t* count = s.count.data();
  double* lo = s.lo.data();
  double* hi = s.hi.data();
  // Each cell is met once, in the sum's order or row by row: the count and
  // the extremes are taken on the way.
  auto tally = [count, lo, hi](double x, std::size_t c) {
    count[c] += x == x;
    lo[c] = x < lo[c] ? x : lo[c];  // NaN moves neither bound
    hi[c] = x > hi[c] ? x : hi[c];
  };
  std::vector<double> scratch, sums;
  if (mean) {
    scratch.resize(8 * cols);
    sums.resize(cols);
    pairwise_rows(
        t, 0, rows,
        [&tally](double x, std::size_t c) {
          tally(x, c);
          return zero_nan(x);
        },
        sums.data(), scratch, 0);
  } else {
    for (std::size_t i = 0; i < rows; ++i) {
      const double* x = t.row(i);
      for (std::size_t c = 0; c < cols; ++c) tally(x[c], c);
    }
  }
  for (std::size_t c = 0; c < cols; ++c) {
    if (count[c] == 0) {
      lo[c] = hi[c] = kNaN;
    } else if (mean) {
      s.mean[c] = sums[c] / static_cast<double>(count[c]);
    }
  }
  if (!deviation) return s;
  const double* m = s.mean.data();
  pairwise_rows(
      t, 0, rows,
      [m](double x, std::size_t c) {
        const double d = m[c] - x;
        return zero_nan(x == x ? d * d : 0.0);
      },
      sums.data(), scratch, 0);
  for (std::size_t c = 0; c < cols; ++c) {
    if (s.count[c] >= 2) s.std[c] = std::sqrt(sums[c] / static_cast<double>(s.count[c] - 1));
  }
  return s;
}

}  // namespace

bool keeps_rows(step s, const table& in) {
  const bool rescale_or_deviation = s == step::triple_deviation || s == step::standardize ||
                                    s == step::range_standardize || s == step::range_normalization;
  return rescale_or_deviation && in.rows > 0 && in.cols > 1 && in.col_step == 1 &&
         in.row_step >= static_cast<std::ptrdiff_t>(in.cols);
}

void apply_rows(step s, const table& in, double* out) {
  const sweep t{in.data, in.cols, in.row_step};
  const std::size_t rows = in.rows, cols = in.cols;
  const bool mean = s != step::range_normalization;
  const bool deviation = s == step::triple_deviation || s == step::standardize;
  const column_stats st = stats_of(t, rows, mean, deviation);
  std::vector<double> a(cols), b(cols);
  for (std::size_t c = 0; c < cols; ++c) {
    switch (s) {
      case step::triple_deviation:
        a[c] = st.mean[c] - 3 * st.std[c];
        b[c] = st.mean[c] + 3 * st.std[c];
        break;
      case step::standardize:
        a[c] = st.mean[c];
        b[c] = st.std[c];
        break;
      case step::range_standardize:
        a[c] = st.mean[c];
        b[c] = st.hi[c] - st.lo[c];
        break;
      default:  // range_normalization
        a[c] = st.lo[c];
        b[c] = st.hi[c] - st.lo[c];
        break;
    }
  }
  for (std::size_t i = 0; i < rows; ++i) {
    const double* x = t.row(i);
    double* o = out + i * cols;
    if (s == step::triple_deviation) {
      for (std::size_t c = 0; c < cols; ++c) {
        const double v = x[c];
        double w = v <= a[c] ? a[c] : v;
        o[c] = v >= b[c] ? b[c] : w;  // tested on the input value
      }
    } else {
      for (std::size_t c = 0; c < cols; ++c) o[c] = (x[c] - a[c]) / b[c];
    }
  }
}

}  // namespace zx::scrub
