/*
 * Sums, averages and volume-weights windows of numbers in a fixed order of additions. mean divides
 * the result of pairwise_sum, which cuts the window into chunks and has pairwise halve the larger
 * ones recursively; vwap uses that sum for its divisor but adds its products one after another.
 */
#include "core/market/averages.hpp"

#include <cmath>
#include <limits>

namespace zx::market {

namespace {

constexpr std::size_t block = 128;

double pairwise(const double* a, std::size_t n) noexcept {
  if (n < 8) {
    double res = 0.;
    for (std::size_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= block) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    // The bound leaves out the remainder: for n = 20 the lanes stop at 16 and the last four are
    // added singly.
    for (; i < n - (n % 8); i += 8) {
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::size_t n2 = n / 2;
  // Rounding down keeps the left part a multiple of 8, so 300 splits into 144 and 156.
  n2 -= n2 % 8;
  return pairwise(a, n2) + pairwise(a + n2, n - n2);
}

}  // namespace

double pairwise_sum(std::span<const double> values) noexcept {
  // add.reduce starts from its identity 0.0 and adds the pairwise sum of
  // each buffer-sized chunk (numpy's iterator hands the loop 8192 at a time).
  constexpr std::size_t chunk = 8192;
  double total = 0.0;
  for (std::size_t i = 0; i < values.size(); i += chunk) {
    const std::size_t n = values.size() - i < chunk ? values.size() - i : chunk;
    total += pairwise(values.data() + i, n);
  }
  return total;
}

double mean(std::span<const double> values) noexcept {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  return pairwise_sum(values) / static_cast<double>(values.size());
}

std::optional<double> vwap(std::span<const double> close, std::span<const double> volume) noexcept {
  const double total = pairwise_sum(volume);
  if (total == 0.0) return std::nullopt;
  double dot = 0.0;
  const std::size_t n = close.size() < volume.size() ? close.size() : volume.size();
  for (std::size_t i = 0; i < n; ++i) dot += close[i] * volume[i];
  return dot / total;
}

}  // namespace zx::market
