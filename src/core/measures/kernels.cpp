#include "core/measures/kernels.hpp"

#include "core/measures/sums.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

namespace zx::measures {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

double pairwise_sum(const double* x, std::size_t n) {
  double s[1];
  pairwise_sums<1>(
      n, [x](std::size_t i, auto) { return x[i]; }, s);
  return s[0];
}

std::string mismatch_text(std::size_t a, std::size_t b) {
  return "operands could not be broadcast together with shapes (" + std::to_string(a) + ",) (" +
         std::to_string(b) + ",) ";
}

}  // namespace

double sum(values x) { return pairwise_sum(x.data(), x.size()); }

length_mismatch::length_mismatch(std::size_t a, std::size_t b)
    : std::length_error(mismatch_text(a, b)), left(a), right(b) {}

double strict_div(double a, double b) {
  if (b == 0.0) throw zero_division();
  return a / b;
}

namespace {
// Two doubles in one register: a division, the slowest step of a day's
// arithmetic, done for two days at once (each lane rounds as alone).
using two = double __attribute__((vector_size(16)));
using two_masks = long long __attribute__((vector_size(16)));
inline two load_two(const double* p) {
  two x;
  std::memcpy(&x, p, sizeof x);
  return x;
}
inline void store_two(double* p, two x) { std::memcpy(p, &x, sizeof x); }
}  // namespace

void daily_returns_into(values v, double* o, double* diffs) {
  // divided with no branch, a zero divisor noted on the way (the figures
  // of such a run are never handed out)
  const std::size_t n = v.size();
  const double* x = v.data();
  const two none = {0.0, 0.0};
  two_masks zeros = {0, 0};
  std::size_t i = 1;
  for (; i + 1 < n; i += 2) {
    const two before = load_two(x + i - 1), now = load_two(x + i);
    zeros |= before == none;
    const two step = now - before;
    if (diffs) store_two(diffs + i - 1, step);
    store_two(o + i - 1, (step * 1.0) / before);
  }
  bool zero = zeros[0] != 0 || zeros[1] != 0;
  for (; i < n; ++i) {
    zero |= x[i - 1] == 0.0;
    const double step = x[i] - x[i - 1];
    if (diffs) diffs[i - 1] = step;
    o[i - 1] = (step * 1.0) / x[i - 1];
  }
  if (zero) throw zero_division();
}

void daily_diffs_into(values v, double* o) {
  for (std::size_t i = 1; i < v.size(); ++i) o[i - 1] = v[i] - v[i - 1];
}

std::vector<double> daily_returns(values v) {
  std::vector<double> out;
  if (v.size() < 2) return out;
  out.resize(v.size() - 1);
  daily_returns_into(v, out.data());
  return out;
}

std::vector<double> daily_diffs(values v) {
  std::vector<double> out;
  if (v.size() < 2) return out;
  out.resize(v.size() - 1);
  daily_diffs_into(v, out.data());
  return out;
}

std::vector<double> subtract(values a, values b) {
  if (a.size() != b.size()) throw length_mismatch(a.size(), b.size());
  std::vector<double> out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] - b[i];
  return out;
}

double mean(values x) { return x.empty() ? nan : sum(x) / static_cast<double>(x.size()); }

namespace {
double squared_deviations(values x, double m) {
  std::vector<double> d(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) d[i] = (x[i] - m) * (x[i] - m);
  return sum(d);
}
}  // namespace

double population_std(values x) {
  if (x.empty()) return nan;
  return std::sqrt(squared_deviations(x, mean(x)) / static_cast<double>(x.size()));
}

double annual_volatility(values x) {
  const double m = mean(x);
  if (x.size() <= 1) return 0.0;
  const double s = squared_deviations(x, m);
  return std::sqrt(s * 1.0 / static_cast<double>(x.size() - 1)) * sqrt_trading_year;
}

double beta(values market, values portfolio) {
  if (market.size() != portfolio.size()) throw length_mismatch(market.size(), portfolio.size());
  const std::size_t m = market.size();
  if (m <= 1) return nan;
  double sums[2], moments[2];
  pairwise_sums<2>(
      m, [&](std::size_t i, auto k) { return k == 0 ? market[i] : portfolio[i]; }, sums);
  const double mx = sums[0] / static_cast<double>(m), my = sums[1] / static_cast<double>(m);
  pairwise_sums<2>(
      m,
      [&](std::size_t i, auto k) {
        return k == 0 ? (market[i] - mx) * (portfolio[i] - my) : (market[i] - mx) * (market[i] - mx);
      },
      moments);
  const double dof = static_cast<double>(m - 1);
  const double cov = moments[0] / dof, var = moments[1] / dof;
  return ieee_div(cov * 1.0, var);
}

namespace {
// The drawdown's pass over the values, with the range's extremes beside it
// where `range` asks for them.
template <bool range>
run_extremes scan_run(values v) {
  double peak = v[0];
  double worst = -std::numeric_limits<double>::infinity();
  double hi = v[0], lo = v[0];
  bool any_nan = false, zero_peak = false, nan_value = false;
  auto extend = [&](double x) {
    if constexpr (range) {
      nan_value |= std::isnan(x);
      hi = std::max(hi, x);
      lo = std::min(lo, x);
    }
  };
  // two days a step: the running peak one by one, the two divisions at once
  const std::size_t n = v.size();
  std::size_t i = 0;
  for (; i + 1 < n; i += 2) {
    const double a = v[i], b = v[i + 1];
    extend(a);
    extend(b);
    if (a > peak) peak = a;
    const double peak_a = peak;
    if (b > peak) peak = b;
    zero_peak |= (peak_a == 0.0) | (peak == 0.0);
    const two q = (two{a, b} * 1.0) / two{peak_a, peak};
    const double da = 1.0 - q[0], db = 1.0 - q[1];
    any_nan |= std::isnan(da) | std::isnan(db);
    worst = std::max(worst, da);
    worst = std::max(worst, db);
  }
  for (; i < n; ++i) {
    const double x = v[i];
    extend(x);
    if (x > peak) peak = x;
    zero_peak |= peak == 0.0;
    const double d = 1.0 - (x * 1.0) / peak;
    any_nan |= std::isnan(d);
    worst = std::max(worst, d);
  }
  return {any_nan ? nan : worst, nan_value ? nan : ieee_div(hi - lo, lo), zero_peak};
}
}  // namespace

double max_drawdown(values v) {
  if (v.empty()) throw empty_series("list index out of range", true);
  const run_extremes e = scan_run<false>(v);
  if (e.zero_peak) throw zero_division();  // the first such day's division fails
  return e.drawdown;
}

run_extremes drawdown_and_range(values v) {
  if (v.empty()) throw empty_series("list index out of range", true);
  return scan_run<true>(v);
}

double max_volatility(values v) {
  if (v.empty())
    throw empty_series("zero-size array to reduction operation maximum which has no identity", false);
  double hi = v[0], lo = v[0];
  for (double x : v) {
    if (std::isnan(x)) return nan;
    hi = std::max(hi, x);
    lo = std::min(lo, x);
  }
  return ieee_div(hi - lo, lo);
}

double power(double base, double exponent, bool overflow_is_error) {
  const double r = std::pow(base, exponent);
  if (std::isinf(r) && std::isfinite(base) && std::isfinite(exponent) && base != 0.0) {
    if (overflow_is_error) throw power_overflow();
    return std::numeric_limits<double>::infinity();
  }
  return r;
}

std::size_t count_wins(values x) {
  return static_cast<std::size_t>(std::count_if(x.begin(), x.end(), [](double d) { return d > 0.0; }));
}
std::size_t count_losses(values x) {
  return static_cast<std::size_t>(std::count_if(x.begin(), x.end(), [](double d) { return d <= 0.0; }));
}

namespace {
template <class Keep>
std::vector<double> select(values x, Keep keep) {
  std::vector<double> out;
  out.reserve(x.size());
  for (double d : x)
    if (keep(d)) out.push_back(d);
  return out;
}
bool win(double d) { return d > 0.0; }
bool loss(double d) { return d <= 0.0; }
}  // namespace

double mean_of_wins(values x) { return mean(select(x, win)); }
double mean_of_losses(values x) { return mean(select(x, loss)); }
double sum_of_wins(values x) { return sum(select(x, win)); }
double sum_of_losses(values x) { return sum(select(x, loss)); }

double downside_risk(values returns, values market) {
  if (returns.size() != market.size()) throw length_mismatch(returns.size(), market.size());
  double shortfall = 0.0;
  // Other days add +0.0, which leaves a sum of squares as it is; no branch
  // per day (shortfalls are a coin toss to a branch predictor).
  for (std::size_t i = 0; i < returns.size(); ++i) {
    const double d = returns[i] - market[i];
    const std::uint64_t keep = -static_cast<std::uint64_t>(returns[i] < market[i]);
    shortfall += std::bit_cast<double>(std::bit_cast<std::uint64_t>(d * d) & keep);
  }
  return std::sqrt(strict_div(trading_year * shortfall, static_cast<double>(returns.size())));
}

namespace {
// Gains (doubles above zero) from the largest down.  Their bit patterns
// order as the values do: the patterns are dealt into about two buckets per
// gain by their leading bits, then put in order within the buckets, which
// gives what a comparison sort gives without its mispredicted branches.
// Gains bunched far from the rest (a crowded bucket, whose ordering would
// take many moves) take the comparison sort.
void sort_gains_down(std::span<double> gains) {
  const std::size_t n = gains.size();
  auto compare_sort = [&] {
    std::sort(gains.begin(), gains.end(), [](double a, double b) { return a > b; });
  };
  if (n < 64) return compare_sort();
  // kept per thread, so that a batch of runs allocates them once (reached
  // once: each reach of a thread_local in a shared module is a call)
  struct scratch {
    std::vector<std::uint64_t> keys, dealt;
    std::vector<std::uint32_t> start;
  };
  thread_local scratch kept;
  scratch& room = kept;
  // only the first n are used; room for far more than n is given back
  if (room.keys.size() < n || (room.keys.size() > (std::size_t{1} << 16) && room.keys.size() / 8 > n)) {
    room.keys = std::vector<std::uint64_t>(n);
    room.dealt = std::vector<std::uint64_t>(n);
  }
  std::uint64_t* keys = room.keys.data();
  std::uint64_t* dealt = room.dealt.data();
  // The least and the largest as doubles, four at a time side by side (a
  // single running pair waits on itself at every gain).
  const double* g = gains.data();
  double least[4] = {g[0], g[0], g[0], g[0]}, largest[4] = {g[0], g[0], g[0], g[0]};
  std::size_t at = 0;
  for (; at + 4 <= n; at += 4)
    for (int l = 0; l < 4; ++l) {
      least[l] = g[at + l] < least[l] ? g[at + l] : least[l];
      largest[l] = g[at + l] > largest[l] ? g[at + l] : largest[l];
    }
  for (; at < n; ++at) {
    least[0] = g[at] < least[0] ? g[at] : least[0];
    largest[0] = g[at] > largest[0] ? g[at] : largest[0];
  }
  const std::uint64_t low = std::bit_cast<std::uint64_t>(
      std::min(std::min(least[0], least[1]), std::min(least[2], least[3])));
  const std::uint64_t high = std::bit_cast<std::uint64_t>(
      std::max(std::max(largest[0], largest[1]), std::max(largest[2], largest[3])));
  if (low == high) return;  // all equal
  std::memcpy(keys, g, n * sizeof(double));
  const int bucket_bits = std::bit_width(n) + 1;
  const int span_bits = std::bit_width(high - low);
  const int shift = span_bits > bucket_bits ? span_bits - bucket_bits : 0;
  // the buckets up to the largest gain's (up to half of them lie beyond it)
  const std::size_t buckets = static_cast<std::size_t>((high - low) >> shift) + 1;
  room.start.assign(buckets + 1, 0);
  std::uint32_t* start = room.start.data();
  for (std::size_t i = 0; i < n; ++i) ++start[((keys[i] - low) >> shift) + 1];
  std::uint32_t total = 0;
  for (std::size_t b = 1; b <= buckets; ++b) {
    total += start[b];
    start[b] = total;
  }
  for (std::size_t i = 0; i < n; ++i) dealt[start[(keys[i] - low) >> shift]++] = keys[i];
  // within the buckets: each key moves past the few of its own bucket; past
  // 32 moves a gain on average, the comparison sort is the quicker
  // A key moves past none or one of its bucket far more often than past
  // more: that first step is taken without a branch (which would guess
  // wrong on about every fourth key), the rest as a plain insertion.
  // The last two keys put in order are carried in registers: read back from
  // the array, each step would wait on the store of the step before.
  std::size_t moves = 0;
  const std::size_t most = 32 * n;
  std::uint64_t last = dealt[0], before_last = 0;  // (0: no key lies below it)
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint64_t k = dealt[i];
    const bool past = last > k;
    dealt[i] = past ? last : k;
    dealt[i - 1] = past ? k : last;
    moves += past;
    // one branch, rarely taken: past the key before it and the one before that
    if (!(past & (before_last > k))) {
      before_last = past ? k : last;
      last = past ? last : k;
      continue;
    }
    std::size_t j = i - 1;
    for (; j > 0 && dealt[j - 1] > k; --j) dealt[j] = dealt[j - 1];
    dealt[j] = k;
    moves += i - 1 - j;
    before_last = dealt[i - 1];  // (the last is still the largest)
    if (moves > most) return compare_sort();  // the gains themselves are as given still
  }
  double* out = gains.data();
  for (std::size_t i = 0; i < n; ++i) std::memcpy(out + (n - 1 - i), dealt + i, sizeof(double));
}
}  // namespace

bool top_share(values returns, double percent, double& share) {
  return top_share_of(percent > 0.0 ? select(returns, win) : select(returns, loss), percent, share);
}

bool top_share_of(std::vector<double> chosen, double percent, double& share) {
  return top_share_in_place(chosen, percent, share);
}

bool top_share_in_place(std::span<double> chosen, double percent, double& share) {
  // Equal doubles are interchangeable (no NaN is chosen; a signed zero adds
  // alike), so any sort gives the figures of a stable one.
  if (percent > 0.0)
    sort_gains_down(chosen);
  else
    std::sort(chosen.begin(), chosen.end());
  const double total = sum(chosen);
  if (chosen.empty() || total == 0.0) return false;
  const std::size_t m = chosen.size();
  const double wanted = std::floor(static_cast<double>(m) * std::fabs(percent));
  std::size_t k = 1;
  if (wanted >= static_cast<double>(m))
    k = m;
  else if (wanted > 1.0)
    k = static_cast<std::size_t>(wanted);
  double top = 0.0;
  for (std::size_t i = 0; i < k; ++i) top += chosen[i];
  share = (top * 100.0) / total;
  return true;
}

std::size_t span_days(std::vector<std::string_view> days, std::string_view start, std::string_view end) {
  // The place of a date in the sorted calendar is the count of days before
  // it: counted, not sorted for (a calendar is thousands of days).
  std::size_t before_start = 0, before_end = 0;
  bool has_start = false, has_end = false;
  // Eight-character dates compare as words, their first byte the highest.
  auto word = [](std::string_view t) {
    std::uint64_t w;
    std::memcpy(&w, t.data(), 8);
    return __builtin_bswap64(w);
  };
  const bool dated = start.size() == 8 && end.size() == 8;
  const std::uint64_t first = dated ? word(start) : 0, last = dated ? word(end) : 0;
  for (std::string_view d : days) {
    if (dated && d.size() == 8) {
      const std::uint64_t w = word(d);
      before_start += w < first;
      before_end += w < last;
      has_start = has_start || w == first;
      has_end = has_end || w == last;
      continue;
    }
    before_start += d < start;
    before_end += d < end;
    has_start = has_start || d == start;
    has_end = has_end || d == end;
  }
  // The two dates are added when missing (the end only when it is not the
  // start just added).
  const bool add_start = !has_start, add_end = !has_end && !(add_start && end == start);
  const std::size_t i = before_start + (add_end && end < start ? 1 : 0);
  const std::size_t j = before_end + (add_start && start < end ? 1 : 0);
  return j > i ? j - i : 0;
}

double round4(double x) {
  // The text is the integer nearest to x * 10^4 (ties to even), over 10^4;
  // read back, that is the quotient of the two, which IEEE division rounds
  // alike.  The product in doubles is within half an ulp of the exact one,
  // so its nearest integer is the exact one's unless it sits that close to
  // a tie; those, and figures too large for whole ten-thousandths, are
  // printed and read back.
  if (std::fabs(x) < 1e11) {
    const double y = x * 10000.0;
    const double fraction = y - std::floor(y);
    if (std::fabs(fraction - 0.5) > std::fabs(y) * 4e-16 + 1e-300) return std::nearbyint(y) / 10000.0;
  }
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 4);
  if (ec != std::errc()) return x;
  double back = 0.0;
  std::from_chars(buf, end, back);
  return back;
}

}  // namespace zx::measures
