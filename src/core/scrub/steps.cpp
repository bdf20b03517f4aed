#include "core/scrub/steps.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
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

// The steps whose statistics start from the column's count and extremes.
bool needs_range(step s) {
  return s == step::triple_deviation || s == step::standardize || s == step::range_standardize ||
         s == step::range_normalization;
}

moments moments_with(std::span<const double> column, unsigned parts, const value_range* known) {
  return known ? moments_of(column, parts, *known) : moments_of(column, parts);
}

bounds column_bounds(step s, std::span<const double> column, const value_range* known) {
  thread_local std::vector<double> scratch;
  switch (s) {
    case step::median_extremum: {
      gather_values(column, scratch);
      const double m = median_of(scratch);
      const double d = median_abs_deviation(scratch, m);
      return {m - 5.2 * d, m + 5.2 * d};
    }
    case step::triple_deviation: {
      const moments mo = moments_with(column, with_std, known);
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

// A value's bits as an unsigned key in the values' order: negatives have
// every bit flipped, the others the sign bit set.  -0 is taken as +0, so that
// the two tie as they compare equal.
inline std::uint64_t order_key(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x == 0 ? 0.0 : x);
  return bits >> 63 ? ~bits : bits | (std::uint64_t{1} << 63);
}

struct keyed {
  std::uint64_t key;
  std::uint32_t row;
};

// A least-significant-digit radix sort by key, `Bits` at a time: a column of
// thousands of values sorts in a few linear passes, with no comparison to
// mispredict; digits that every key shares are skipped.  Returns whichever
// of the two buffers ends up holding the order.
template <unsigned Bits>
const keyed* radix_sort(std::vector<keyed>& items, std::vector<keyed>& spare) {
  constexpr unsigned kBuckets = 1u << Bits;
  constexpr unsigned kDigits = (64 + Bits - 1) / Bits;
  constexpr std::uint64_t kMask = kBuckets - 1;
  thread_local std::vector<std::uint32_t> counts;
  counts.assign(std::size_t{kDigits} * kBuckets, 0);
  const std::size_t n = items.size();
  for (const keyed& item : items) {
    for (unsigned d = 0; d < kDigits; ++d) ++counts[d * kBuckets + ((item.key >> (Bits * d)) & kMask)];
  }
  spare.resize(n);
  keyed* from = items.data();
  keyed* to = spare.data();
  for (unsigned d = 0; d < kDigits; ++d) {
    std::uint32_t* c = counts.data() + d * kBuckets;
    if (c[(from[0].key >> (Bits * d)) & kMask] == n) continue;
    std::uint32_t at = 0;
    for (unsigned b = 0; b < kBuckets; ++b) at += std::exchange(c[b], at);
    for (std::size_t i = 0; i < n; ++i) to[c[(from[i].key >> (Bits * d)) & kMask]++] = from[i];
    std::swap(from, to);
  }
  return from;
}

// Sorts by key (the order among equal keys is of no matter).  Wider digits
// pay for their larger counting tables only on longer columns.
const keyed* sort_keys(std::vector<keyed>& items, std::vector<keyed>& spare) {
  const std::size_t n = items.size();
  if (n < 256) {
    std::sort(items.begin(), items.end(), [](const keyed& a, const keyed& b) { return a.key < b.key; });
    return items.data();
  }
  return n < 2048 ? radix_sort<8>(items, spare) : radix_sort<11>(items, spare);
}

// Columns are cleaned in groups of eight: the width of a cache line of a
// row-major table.
constexpr std::size_t kGroup = 8;

// Groups are independent, so large tables spread them over a few threads:
// a worker for each quarter million cells (so threads from half a million),
// four at most.  Only the steps
// that compute (medians, quartiles, ranks) do: the others mostly move memory,
// where more threads buy little wall time and cost CPU time waiting on it.
constexpr std::size_t kCellsPerWorker = std::size_t{1} << 18;
constexpr std::size_t kMaxWorkers = 4;

bool worth_threads(step s) {
  return s == step::median_extremum || s == step::four_point || s == step::percentage_score;
}

template <typename F>
void for_groups(step s, std::size_t cells, std::size_t groups, F&& fn) {
  const std::size_t workers = worth_threads(s)
                                  ? std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()),
                                                           kMaxWorkers, groups, cells / kCellsPerWorker})
                                  : 1;
  if (workers <= 1) {
    for (std::size_t g = 0; g < groups; ++g) fn(g);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_lock;
  auto run = [&] {
    try {
      for (std::size_t g; (g = next.fetch_add(1)) < groups;) fn(g);
    } catch (...) {
      std::lock_guard<std::mutex> hold(failure_lock);
      if (!failure) failure = std::current_exception();
      next = groups;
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
  thread_local std::vector<keyed> buffer, spare;
  buffer.clear();
  for (std::size_t i = 0; i < column.size(); ++i) {
    const double x = column[i];
    if (x == x) {
      buffer.push_back({order_key(x), static_cast<std::uint32_t>(i)});
    } else {
      out[i] = kNaN;
    }
  }
  const keyed* order = sort_keys(buffer, spare);
  const std::size_t n = buffer.size();
  const auto count = static_cast<double>(n);
  for (std::size_t first = 0; first < n;) {
    std::size_t last = first + 1;
    while (last < n && order[last].key == order[first].key) ++last;
    // ranks first+1 .. last, averaged over the tie
    const double rank = (static_cast<double>(first + 1) + static_cast<double>(last)) / 2;
    const double score = rank / count;
    for (std::size_t k = first; k < last; ++k) out[order[k].row] = score;
    first = last;
  }
}

namespace {

void clean_column(step s, std::span<const double> column, double* out, const value_range* known) {
  switch (s) {
    case step::median_extremum:
    case step::triple_deviation:
    case step::four_point: {
      const bounds b = column_bounds(s, column, known);
      clip_column(column, b.lower, b.upper, out);
      return;
    }
    case step::standardize: {
      const moments m = moments_with(column, with_std, known);
      rescale(column, m.mean, m.std, out);
      return;
    }
    case step::range_standardize: {
      const moments m = moments_with(column, with_mean, known);
      rescale(column, m.mean, m.max - m.min, out);
      return;
    }
    case step::range_normalization: {
      const moments m = moments_with(column, extremes, known);
      rescale(column, m.min, m.max - m.min, out);
      return;
    }
    case step::percentage_score:
      percentage_rank(column, out);
      return;
  }
}

// Copies a group of `Width` columns of a row-major table into `dest`
// (column-major), taking each column's count and extremes on the way when
// asked, so that no later pass is needed for them.
template <std::size_t Width, bool Range>
void copy_group(const double* src, std::ptrdiff_t row_step, std::ptrdiff_t col_step, std::size_t rows,
                std::size_t width, double* dest, value_range* ranges) {
  const std::size_t w = Width ? Width : width;
  double lo[kGroup], hi[kGroup];
  std::size_t count[kGroup];
  for (std::size_t k = 0; k < w; ++k) {
    lo[k] = std::numeric_limits<double>::infinity();
    hi[k] = -lo[k];
    count[k] = 0;
  }
  for (std::size_t i = 0; i < rows; ++i) {
    const double* row = src + static_cast<std::ptrdiff_t>(i) * row_step;
    for (std::size_t k = 0; k < w; ++k) {
      const double x = row[static_cast<std::ptrdiff_t>(k) * col_step];
      dest[k * rows + i] = x;
      if constexpr (Range) {
        count[k] += x == x;
        lo[k] = x < lo[k] ? x : lo[k];
        hi[k] = x > hi[k] ? x : hi[k];
      }
    }
  }
  if constexpr (Range) {
    for (std::size_t k = 0; k < w; ++k) ranges[k] = {count[k], lo[k], hi[k]};
  }
}

template <bool Range>
void copy_group(const table& in, std::size_t j0, std::size_t width, double* dest, value_range* ranges) {
  const double* src = in.data + static_cast<std::ptrdiff_t>(j0) * in.col_step;
  if (width == kGroup && in.col_step == 1) {
    copy_group<kGroup, Range>(src, in.row_step, 1, in.rows, width, dest, ranges);
  } else {
    copy_group<0, Range>(src, in.row_step, in.col_step, in.rows, width, dest, ranges);
  }
}

}  // namespace

void apply_column(step s, std::span<const double> column, double* out) {
  clean_column(s, column, out, nullptr);
}

void apply(step s, const table& in, double* out) {
  const std::size_t groups = (in.cols + kGroup - 1) / kGroup;
  for_groups(s, in.rows * in.cols, groups, [&](std::size_t g) {
    const std::size_t j0 = g * kGroup;
    const std::size_t width = std::min(kGroup, in.cols - j0);
    if (in.row_step == 1) {
      for (std::size_t j = j0; j < j0 + width; ++j) {
        clean_column(s, {in.data + static_cast<std::ptrdiff_t>(j) * in.col_step, in.rows}, out + j * in.rows,
                     nullptr);
      }
      return;
    }
    // A row-major table: the group's columns are copied out row by row (a
    // row of the group is one cache line of input), then cleaned in place.
    double* dest = out + j0 * in.rows;
    value_range ranges[kGroup];
    const bool range = needs_range(s);
    if (range) {
      copy_group<true>(in, j0, width, dest, ranges);
    } else {
      copy_group<false>(in, j0, width, dest, ranges);
    }
    for (std::size_t k = 0; k < width; ++k) {
      double* col = dest + k * in.rows;
      clean_column(s, {col, in.rows}, col, range ? &ranges[k] : nullptr);
    }
  });
}

}  // namespace zx::scrub
