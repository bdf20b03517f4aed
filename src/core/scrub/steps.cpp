#include "core/scrub/steps.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/scrub/stats.hpp"

namespace zx::scrub {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct bounds {
  double lower;
  double upper;
};

bounds column_bounds(step s, std::span<const double> column) {
  thread_local std::vector<double> scratch;
  switch (s) {
    case step::median_extremum: {
      gather_values(column, scratch);
      const double m = median_of(scratch);
      const double d = median_abs_deviation(scratch, m);
      return {m - 5.2 * d, m + 5.2 * d};
    }
    case step::triple_deviation: {
      const moments mo = moments_of(column);
      return {mo.mean - 3 * mo.std, mo.mean + 3 * mo.std};
    }
    case step::four_point: {
      gather_values(column, scratch);
      const double q1 = percentile_of(scratch, 25);
      const double q3 = percentile_of(scratch, 75);
      const double m = median_of(scratch);
      return {q1 - 1.5 * (m - q1), q3 + 1.5 * (q3 - m)};
    }
    default:
      return {kNaN, kNaN};
  }
}

// (x - shift) / scale for every cell, IEEE division.
void rescale(std::span<const double> column, double shift, double scale, double* out) {
  const std::size_t n = column.size();
  const double* x = column.data();
  for (std::size_t i = 0; i < n; ++i) out[i] = (x[i] - shift) / scale;
}

// Columns are independent: large tables spread them over a few threads.
template <typename F>
void for_columns(std::size_t rows, std::size_t cols, F&& fn) {
  std::size_t workers = 1;
  if (rows * cols >= (std::size_t{1} << 16)) {
    workers = std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, cols / 4});
  }
  if (workers <= 1) {
    for (std::size_t j = 0; j < cols; ++j) fn(j);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_lock;
  auto run = [&] {
    try {
      for (std::size_t j; (j = next.fetch_add(1)) < cols;) fn(j);
    } catch (...) {
      std::lock_guard<std::mutex> hold(failure_lock);
      if (!failure) failure = std::current_exception();
      next = cols;
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(run);
  run();
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void clip_column(std::span<const double> column, double lower, double upper, double* out) {
  const std::size_t n = column.size();
  const double* in = column.data();
  for (std::size_t i = 0; i < n; ++i) {
    const double x = in[i];
    double v = x <= lower ? lower : x;
    v = x >= upper ? upper : v;  // tested on the input value
    out[i] = v;
  }
}

void percentage_rank(std::span<const double> column, double* out) {
  thread_local std::vector<std::pair<double, std::uint32_t>> order;
  order.clear();
  for (std::size_t i = 0; i < column.size(); ++i) {
    const double x = column[i];
    if (x == x) {
      order.emplace_back(x, static_cast<std::uint32_t>(i));
    } else {
      out[i] = kNaN;
    }
  }
  std::sort(order.begin(), order.end());
  const auto count = static_cast<double>(order.size());
  for (std::size_t first = 0; first < order.size();) {
    std::size_t last = first + 1;
    while (last < order.size() && order[last].first == order[first].first) ++last;
    // ranks first+1 .. last, averaged over the tie
    const double rank = (static_cast<double>(first + 1) + static_cast<double>(last)) / 2;
    for (std::size_t k = first; k < last; ++k) out[order[k].second] = rank / count;
    first = last;
  }
}

void apply_column(step s, std::span<const double> column, double* out) {
  switch (s) {
    case step::median_extremum:
    case step::triple_deviation:
    case step::four_point: {
      const bounds b = column_bounds(s, column);
      clip_column(column, b.lower, b.upper, out);
      return;
    }
    case step::standardize: {
      const moments m = moments_of(column, with_std);
      rescale(column, m.mean, m.std, out);
      return;
    }
    case step::range_standardize: {
      const moments m = moments_of(column, with_mean);
      rescale(column, m.mean, m.max - m.min, out);
      return;
    }
    case step::range_normalization: {
      const moments m = moments_of(column, extremes);
      rescale(column, m.min, m.max - m.min, out);
      return;
    }
    case step::percentage_score:
      percentage_rank(column, out);
      return;
  }
}

void apply(step s, const table& in, double* out) {
  for_columns(in.rows, in.cols, [&](std::size_t j) {
    const double* first = in.data + static_cast<std::ptrdiff_t>(j) * in.col_step;
    double* dest = out + j * in.rows;
    if (in.row_step == 1) {
      apply_column(s, {first, in.rows}, dest);
      return;
    }
    // A row-major table: the column is gathered once, the kernels run on it.
    thread_local std::vector<double> column;
    column.resize(in.rows);
    for (std::size_t i = 0; i < in.rows; ++i) column[i] = first[static_cast<std::ptrdiff_t>(i) * in.row_step];
    apply_column(s, column, dest);
  });
}

}  // namespace zx::scrub
