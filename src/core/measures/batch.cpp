#include "core/measures/batch.hpp"

#include "core/measures/sums.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <type_traits>
#include <limits>
#include <utility>

namespace zx::measures::batch {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Grows to the longest run met and stays: a worker scores thousands of runs
// of one length, each with no allocation of its own.  Room for a run of
// millions of days is given back once runs are far shorter.
template <class T>
T* room(std::vector<T>& v, std::size_t n) {
  if (v.size() < n || (v.size() > (std::size_t{1} << 16) && v.size() / 8 > n)) v = std::vector<T>(n);
  return v.data();
}

// What begin() works in, kept per thread.
struct workspace {
  std::vector<double> returns, diffs, wins, losses, step_wins, step_losses, side_run, side_returns, rs;
  std::vector<double> terms;     // the day-by-day terms of the sums, six series of m
  std::vector<double> products;  // a beta's terms
  market market_of_run;  // begin() without a market reads the run's own here
};

// Reached through a reference taken once per run: each reach of a
// thread_local in a shared module is a call.
workspace& workspace_of_thread() {
  thread_local workspace w;
  return w;
}

// The day-by-day terms of the sums, written out before they are summed: an
// elementwise pass takes as many days at once as the registers hold (each
// lane rounds as the plain code does: the same IEEE operations, none fused,
// since these sources are built with -ffp-contract=off), and the sums then
// only read.  The AVX2 build of each pass is taken where the processor has
// it; the plain build gives the same bits.
#define ZX_ALWAYS_INLINE inline __attribute__((always_inline))

// Days taken L at a time in a vector of L doubles (GCC's vector extension),
// the last few one by one.
using lanes2 = double __attribute__((vector_size(16)));
using lanes4 = double __attribute__((vector_size(32)));
using lane_picks = long long __attribute__((vector_size(32)));
// The helpers below take and give vectors of four only inlined into the
// AVX2 builds, never through a call: no ABI of theirs is met.
#pragma GCC diagnostic ignored "-Wpsabi"

template <class V>
ZX_ALWAYS_INLINE V load(const double* p) {
  V x;
  std::memcpy(&x, p, sizeof x);
  return x;
}
template <class V>
ZX_ALWAYS_INLINE void store(double* p, V x) {
  std::memcpy(p, &x, sizeof x);
}

// f(i, x) for x a vector of the days i .. i + L - 1, then each day left as a double
template <class V, class F>
ZX_ALWAYS_INLINE void each_day(std::size_t n, F f) {
  constexpr std::size_t L = sizeof(V) / sizeof(double);
  std::size_t i = 0;
  for (; i + L <= n; i += L) f.template operator()<V>(i);
  for (; i < n; ++i) f.template operator()<double>(i);
}

template <class V>
ZX_ALWAYS_INLINE V at(const double* p, std::size_t i) {
  if constexpr (std::is_same_v<V, double>)
    return p[i];
  else
    return load<V>(p + i);
}
template <class V>
ZX_ALWAYS_INLINE void put(double* p, std::size_t i, V x) {
  if constexpr (std::is_same_v<V, double>)
    p[i] = x;
  else
    store<V>(p + i, x);
}

// r - b and r - c
template <class W>
ZX_ALWAYS_INLINE void excess_body(std::size_t n, const double* r, const double* b, const double* c,
                                  double* over_list, double* over_days) {
  each_day<W>(n, [&]<class V>(std::size_t i) {
    const V x = at<V>(r, i);
    put<V>(over_list, i, x - at<V>(b, i));
    put<V>(over_days, i, x - at<V>(c, i));
  });
}

// The squared deviations of the excesses and of the returns, and the
// changes' deviations times the returns'
struct deviation_terms {
  const double *r, *c, *over_list, *over_days;
  double me, mr, mx, mc;
  double *list_square, *return_square, *days_square, *moment;
};
template <class W>
ZX_ALWAYS_INLINE void deviation_body(std::size_t n, const deviation_terms& t) {
  each_day<W>(n, [&]<class V>(std::size_t i) {
    const V e = at<V>(t.over_list, i) - t.me, r = at<V>(t.r, i) - t.mr, x = at<V>(t.over_days, i) - t.mx;
    const V c = at<V>(t.c, i) - t.mc;
    put<V>(t.list_square, i, e * e);
    put<V>(t.return_square, i, r * r);
    put<V>(t.days_square, i, x * x);
    put<V>(t.moment, i, c * r);
  });
}

// (x - mx) * (y - my)
template <class W>
ZX_ALWAYS_INLINE void product_body(std::size_t n, const double* x, double mx, const double* y, double my,
                                   double* out) {
  each_day<W>(n, [&]<class V>(std::size_t i) { put<V>(out, i, (at<V>(x, i) - mx) * (at<V>(y, i) - my)); });
}

void excess_plain(std::size_t n, const double* r, const double* b, const double* c, double* e, double* x) {
  excess_body<lanes2>(n, r, b, c, e, x);
}
void deviation_plain(std::size_t n, const deviation_terms& t) { deviation_body<lanes2>(n, t); }
void product_plain(std::size_t n, const double* x, double mx, const double* y, double my, double* out) {
  product_body<lanes2>(n, x, mx, y, my, out);
}

// The sums of the day series begin() takes and the squares of their
// deviations from their means: sums[] of the returns r, of r - b and of
// r - c; squares[] of ((r - b) - mean)^2, (r - mr)^2, ((r - c) - mean)^2 and
// (c - mc) * (r - mr).  `room` holds six series of m.
struct day_sums {
  double sums[3], squares[4];
};

void day_sums_plain(std::size_t m, const double* r, const double* b, const double* c, double mc, double* room,
                    day_sums& out) {
  double *over_list = room, *over_days = room + m;
  excess_plain(m, r, b, c, over_list, over_days);
  double* sums = out.sums;
  pairwise_sums<3>(
      m,
      [&](std::size_t i, auto k) {
        if constexpr (k == 0) return r[i];
        if constexpr (k == 1) return over_list[i];
        if constexpr (k == 2) return over_days[i];
      },
      out.sums);
  const double days = static_cast<double>(m);
  const double mr = sums[0] / days, me = sums[1] / days, mx = sums[2] / days;
  const deviation_terms dev{r,  c,  over_list, over_days, me, mr, mx, mc, room + 2 * m, room + 3 * m, room + 4 * m,
                            room + 5 * m};
  deviation_plain(m, dev);
  pairwise_sums<4>(
      m, [&](std::size_t i, auto k) { return room[(2 + k) * m + i]; }, out.squares);
}

// The four series of a day side by side in one vector, {r - b, r, r - c, c}
// (written day after day into `room`), summed lane by lane; their
// deviations likewise, the fourth lane's second factor the returns'.
__attribute__((target("avx2"))) void day_sums_wide(std::size_t m, const double* r, const double* b, const double* c,
                                                   double mc, double* room, day_sums& out) {
  // (runs the tree does not cover are few and short: the plain build)
  detail::tree shape;
  if (!lane_tree_of(m, shape)) return day_sums_plain(m, r, b, c, mc, room, out);
  double* x = room;
  std::size_t i = 0;
  for (; i + 4 <= m; i += 4) {
    const __m256d R = _mm256_loadu_pd(r + i), C = _mm256_loadu_pd(c + i);
    const __m256d E = _mm256_sub_pd(R, _mm256_loadu_pd(b + i)), X = _mm256_sub_pd(R, C);
    const __m256d er_low = _mm256_unpacklo_pd(E, R), er_high = _mm256_unpackhi_pd(E, R);
    const __m256d xc_low = _mm256_unpacklo_pd(X, C), xc_high = _mm256_unpackhi_pd(X, C);
    _mm256_storeu_pd(x + 4 * i, _mm256_permute2f128_pd(er_low, xc_low, 0x20));
    _mm256_storeu_pd(x + 4 * i + 4, _mm256_permute2f128_pd(er_high, xc_high, 0x20));
    _mm256_storeu_pd(x + 4 * i + 8, _mm256_permute2f128_pd(er_low, xc_low, 0x31));
    _mm256_storeu_pd(x + 4 * i + 12, _mm256_permute2f128_pd(er_high, xc_high, 0x31));
  }
  for (; i < m; ++i) {
    x[4 * i] = r[i] - b[i];
    x[4 * i + 1] = r[i];
    x[4 * i + 2] = r[i] - c[i];
    x[4 * i + 3] = c[i];
  }
  const lanes4 totals =
      detail::lane_tree_sums<lanes4, lane_group>(m, shape, [x](std::size_t d) { return load<lanes4>(x + 4 * d); });
  out.sums[0] = totals[1];
  out.sums[1] = totals[0];
  out.sums[2] = totals[2];
  const double days = static_cast<double>(m);
  const double mr = out.sums[0] / days, me = out.sums[1] / days, mx = out.sums[2] / days;
  const lanes4 means = {me, mr, mx, mc};
  const lanes4 squares = detail::lane_tree_sums<lanes4, lane_group>(m, shape, [x, means](std::size_t d) {
    const lanes4 dev = load<lanes4>(x + 4 * d) - means;
    return dev * __builtin_shuffle(dev, lane_picks{0, 1, 2, 1});
  });
  for (int k = 0; k < 4; ++k) out.squares[k] = squares[k];
}

__attribute__((target("avx2"))) void product_wide(std::size_t n, const double* x, double mx, const double* y,
                                                  double my, double* out) {
  product_body<lanes4>(n, x, mx, y, my, out);
}

// daily_returns_into() with its differences, four days at once.
__attribute__((target("avx2"))) void returns_wide(values v, double* o, double* diffs) {
  const std::size_t n = v.size();
  const double* x = v.data();
  lane_picks zeros = {};
  std::size_t i = 1;
  for (; i + 3 < n; i += 4) {
    const lanes4 before = load<lanes4>(x + i - 1), now = load<lanes4>(x + i);
    zeros |= before == 0.0;
    const lanes4 step = now - before;
    store<lanes4>(diffs + i - 1, step);
    store<lanes4>(o + i - 1, (step * 1.0) / before);
  }
  bool zero = (zeros[0] | zeros[1] | zeros[2] | zeros[3]) != 0;
  for (; i < n; ++i) {
    zero |= x[i - 1] == 0.0;
    const double step = x[i] - x[i - 1];
    diffs[i - 1] = step;
    o[i - 1] = (step * 1.0) / x[i - 1];
  }
  if (zero) throw zero_division();
}

void returns_plain(values v, double* o, double* diffs) { daily_returns_into(v, o, diffs); }

// drawdown_and_range() of a run of at least one value, four days'
// divisions at once: the running peak, the extremes and the faults day by
// day as there (the largest drawdown is the same whichever lane finds it:
// it is never -0.0, and a NaN is only noted).
__attribute__((target("avx2"))) run_extremes extremes_wide(values v) {
  const std::size_t n = v.size();
  const double* x = v.data();
  double peak = x[0], hi = x[0], lo = x[0];
  bool zero_peak = false, nan_value = false;
  const double lowest = -std::numeric_limits<double>::infinity();
  lanes4 worst = {lowest, lowest, lowest, lowest};
  lane_picks any_nan = {};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const double a0 = x[i], a1 = x[i + 1], a2 = x[i + 2], a3 = x[i + 3];
    nan_value |= std::isnan(a0) | std::isnan(a1) | std::isnan(a2) | std::isnan(a3);
    hi = std::max(hi, a0);
    lo = std::min(lo, a0);
    hi = std::max(hi, a1);
    lo = std::min(lo, a1);
    hi = std::max(hi, a2);
    lo = std::min(lo, a2);
    hi = std::max(hi, a3);
    lo = std::min(lo, a3);
    if (a0 > peak) peak = a0;
    const double p0 = peak;
    if (a1 > peak) peak = a1;
    const double p1 = peak;
    if (a2 > peak) peak = a2;
    const double p2 = peak;
    if (a3 > peak) peak = a3;
    const lanes4 peaks = {p0, p1, p2, peak};
    zero_peak |= (p0 == 0.0) | (p1 == 0.0) | (p2 == 0.0) | (peak == 0.0);
    const lanes4 d = 1.0 - (load<lanes4>(x + i) * 1.0) / peaks;
    any_nan |= d != d;
    worst = worst < d ? d : worst;
  }
  double most = lowest;
  bool nan_drawdown = (any_nan[0] | any_nan[1] | any_nan[2] | any_nan[3]) != 0;
  for (int k = 0; k < 4; ++k) most = std::max(most, worst[k]);
  for (; i < n; ++i) {
    const double a = x[i];
    nan_value |= std::isnan(a);
    hi = std::max(hi, a);
    lo = std::min(lo, a);
    if (a > peak) peak = a;
    zero_peak |= peak == 0.0;
    const double d = 1.0 - (a * 1.0) / peak;
    nan_drawdown |= std::isnan(d);
    most = std::max(most, d);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {nan_drawdown ? nan : most, nan_value ? nan : ieee_div(hi - lo, lo), zero_peak};
}

run_extremes extremes_plain(values v) { return drawdown_and_range(v); }

struct term_passes {
  decltype(&returns_plain) returns;
  decltype(&extremes_plain) extremes;
  decltype(&day_sums_plain) sums;
  decltype(&product_plain) product;
};
constexpr term_passes plain_passes{returns_plain, extremes_plain, day_sums_plain, product_plain};
constexpr term_passes wide_passes{returns_wide, extremes_wide, day_sums_wide, product_wide};

bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// Chosen once; the tests run both.
const term_passes* passes_in_use = has_avx2() ? &wide_passes : &plain_passes;

// The days above zero (wins) and at or below it (losses), NaN in neither,
// each in order.
struct signs {
  std::span<double> wins, losses;
};

// The signs of the returns (`moves`) and of the differences (`steps`),
// written into the workspace, the count of days whose return beat the
// change list's, and the running sum of the squared shortfalls of the
// returns below the day's changes `c` (downside_risk()'s, in its order):
// one pass, without a branch per day (the signs of returns are a coin
// toss to a branch predictor), the sum's chain of additions overlapping
// the rest.
// What split_days() writes (each side's days, with room for `spare` more)
// and counts, day by day.
struct split {
  double *mw, *ml, *sw, *sl;
  std::size_t w = 0, l = 0, up = 0, down = 0, excess = 0;
  double short_sum = 0.0;

  split(workspace& work, std::size_t m, std::size_t spare)
      : mw(room(work.wins, m + spare)),
        ml(room(work.losses, m + spare)),
        sw(room(work.step_wins, m + spare)),
        sl(room(work.step_losses, m + spare)) {}

  // One day: its return d, its difference s, the change list's b and the
  // day's change c.
  ZX_ALWAYS_INLINE void day(double d, double s, double b, double c) {
    mw[w] = d;
    ml[l] = d;
    w += d > 0.0;
    l += d <= 0.0;
    sw[up] = s;
    sl[down] = s;
    up += s > 0.0;
    down += s <= 0.0;
    excess += (d - b) > 0.0;
    // other days add +0.0, which leaves a sum of squares as it is
    const double below = d - c;
    const std::uint64_t keep = -static_cast<std::uint64_t>(d < c);
    short_sum += std::bit_cast<double>(std::bit_cast<std::uint64_t>(below * below) & keep);
  }

  std::size_t done(signs& moves, signs& steps, double& shortfall) const {
    moves = {{mw, w}, {ml, l}};
    steps = {{sw, up}, {sl, down}};
    shortfall = short_sum;
    return excess;
  }
};

std::size_t split_days(values r, values diffs, const double* b, const double* c, workspace& work, signs& moves,
                       signs& steps, double& shortfall) {
  split out(work, r.size(), 0);
  for (std::size_t i = 0; i < r.size(); ++i) out.day(r[i], diffs[i], b[i], c[i]);
  return out.done(moves, steps, shortfall);
}

// For each mask of four lanes, the 32-bit halves of the chosen lanes moved
// to the front in order: a vector's chosen doubles written at once.
struct front_table {
  std::uint32_t order[16][8];
  constexpr front_table() : order{} {
    for (unsigned mask = 0; mask < 16; ++mask) {
      unsigned at = 0;
      for (unsigned lane = 0; lane < 4; ++lane)
        if (mask & (1u << lane)) {
          order[mask][2 * at] = 2 * lane;
          order[mask][2 * at + 1] = 2 * lane + 1;
          ++at;
        }
      for (; at < 4; ++at) order[mask][2 * at] = order[mask][2 * at + 1] = 0;
    }
  }
};
constexpr front_table fronts;

// The lanes of v that `chosen` marks, written in order at out + count.
__attribute__((target("avx2"))) ZX_ALWAYS_INLINE void put_chosen(double* out, std::size_t& count, __m256d v,
                                                                 __m256d chosen) {
  const int mask = _mm256_movemask_pd(chosen);
  const __m256i order = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fronts.order[mask]));
  _mm256_storeu_pd(out + count, _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(v), order)));
  count += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(mask)));
}

// split_days() four days at once: each side's days of the four written
// together (the room holds three more than the days, for the lanes not
// chosen), the shortfalls still added one by one in order.
__attribute__((target("avx2"))) std::size_t split_days_wide(values r, values diffs, const double* b,
                                                             const double* c, workspace& work, signs& moves,
                                                             signs& steps, double& shortfall) {
  const std::size_t m = r.size();
  split out(work, m, 3);
  const double* x = r.data();
  const double* y = diffs.data();
  const __m256d zero = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 4 <= m; i += 4) {
    const __m256d d = _mm256_loadu_pd(x + i), st = _mm256_loadu_pd(y + i);
    put_chosen(out.mw, out.w, d, _mm256_cmp_pd(d, zero, _CMP_GT_OQ));
    put_chosen(out.ml, out.l, d, _mm256_cmp_pd(d, zero, _CMP_LE_OQ));
    put_chosen(out.sw, out.up, st, _mm256_cmp_pd(st, zero, _CMP_GT_OQ));
    put_chosen(out.sl, out.down, st, _mm256_cmp_pd(st, zero, _CMP_LE_OQ));
    const __m256d over = _mm256_sub_pd(d, _mm256_loadu_pd(b + i));
    out.excess += static_cast<std::size_t>(
        __builtin_popcount(static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(over, zero, _CMP_GT_OQ)))));
    const __m256d days_c = _mm256_loadu_pd(c + i);
    const __m256d below = _mm256_sub_pd(d, days_c);
    const __m256d terms = _mm256_and_pd(_mm256_mul_pd(below, below), _mm256_cmp_pd(d, days_c, _CMP_LT_OQ));
    const lanes4 t = terms;
    out.short_sum += t[0];
    out.short_sum += t[1];
    out.short_sum += t[2];
    out.short_sum += t[3];
  }
  for (; i < m; ++i) out.day(x[i], y[i], b[i], c[i]);
  return out.done(moves, steps, shortfall);
}

// sum(a) and sum(b), each as alone; side by side (one pass, two chains of
// additions) when the two are as long, as the wins of the returns and of
// the differences are on a run of positive values.
void sums_of_two(values a, values b, double& sum_a, double& sum_b) {
  if (a.size() != b.size()) {
    sum_a = sum(a);
    sum_b = sum(b);
    return;
  }
  double both[2];
  pairwise_sums<2>(
      a.size(), [&](std::size_t i, auto k) { return k == 0 ? a[i] : b[i]; }, both);
  sum_a = both[0];
  sum_b = both[1];
}

// mean() over a sum already made.
double mean_of(double total, std::size_t count) {
  return count == 0 ? nan : total / static_cast<double>(count);
}

double sum_of(const double* x, std::size_t n) {
  double s[1];
  pairwise_sums<1>(
      n, [x](std::size_t i, auto) { return x[i]; }, s);
  return s[0];
}

// beta() of `portfolio` against `market` (count days each), the market's
// mean and squared deviations given: the same sums, the same divisions.
double beta_given(const double* market, double mx, double market_square, const double* portfolio,
                  std::size_t count) {
  if (count <= 1) return nan;
  const double my = sum_of(portfolio, count) / static_cast<double>(count);
  double* products = room(workspace_of_thread().products, count);
  passes_in_use->product(count, market, mx, portfolio, my, products);
  const double dof = static_cast<double>(count - 1);
  return ieee_div((sum_of(products, count) / dof) * 1.0, market_square / dof);
}

// Lays out the `count` terms of a beta for lanes (market::side_changes::lanes):
// term k's slot holds the days `now(k)` and `before(k)` and the change
// `change(k)` less `mean`.
template <class Now, class Before, class Change>
void lay_out(std::size_t count, Now now, Before before, Change change, double mean, market::side_changes::lanes& l) {
  l.rows = l.groups = 0;
  detail::tree shape;
  if (!detail::tree_of(count, 2, shape) || shape.depth > 8) return;
  const std::size_t nodes = std::size_t{1} << shape.depth;
  l.depth = shape.depth;
  l.rows = shape.low + 1;
  l.groups = nodes / 2;
  const std::size_t slots = l.groups * l.rows * 4;
  l.now.assign(slots, 0);
  l.before.assign(slots, 0);
  l.keep.assign(slots, 0);
  l.market.assign(slots, 0.0);
  std::size_t starts[257];
  detail::node_starts(count, shape.depth, starts);
  for (std::size_t j = 0; j < nodes; ++j) {
    const std::size_t a = starts[j], size = starts[j + 1] - a;
    const std::size_t from[2] = {a, a + size / 2}, length[2] = {size / 2, size - size / 2};
    for (std::size_t half = 0; half < 2; ++half)
      for (std::size_t t = 0; t < length[half]; ++t) {
        const std::size_t slot = ((j / 2) * l.rows + t) * 4 + (j % 2) * 2 + half, k = from[half] + t;
        l.now[slot] = static_cast<std::uint32_t>(now(k));
        l.before[slot] = static_cast<std::uint32_t>(before(k));
        l.keep[slot] = ~std::uint64_t{0};
        l.market[slot] = change(k) - mean;
      }
  }
}

// The pairwise sum of the terms laid out in `x`: each group's four blocks
// summed row by row in one vector (two groups at once), the blocks' sums
// added into their nodes', the nodes' up the tree.
__attribute__((target("avx2"))) double laid_out_sum(const market::side_changes::lanes& l, const double* x) {
  double nodes[256];
  const std::size_t rows = l.rows, groups = l.groups;
  std::size_t g = 0;
  auto settle = [&](std::size_t at, lanes4 s) {
    nodes[2 * at] = s[0] + s[1];
    nodes[2 * at + 1] = s[2] + s[3];
  };
  for (; g + 2 <= groups; g += 2) {
    const double* p = x + g * rows * 4;
    const double* q = p + rows * 4;
    lanes4 s = {}, t = {};
    for (std::size_t row = 0; row < rows; ++row) {
      s += load<lanes4>(p + 4 * row);
      t += load<lanes4>(q + 4 * row);
    }
    settle(g, s);
    settle(g + 1, t);
  }
  if (g < groups) {
    const double* p = x + g * rows * 4;
    lanes4 s = {};
    for (std::size_t row = 0; row < rows; ++row) s += load<lanes4>(p + 4 * row);
    settle(g, s);
  }
  for (std::size_t width = std::size_t{1} << l.depth; width > 1; width /= 2)
    for (std::size_t j = 0; j < width / 2; ++j) nodes[j] = nodes[2 * j] + nodes[2 * j + 1];
  return nodes[0];
}

// beta_given() over laid-out terms `p` (pads +0.0): the same sums, the same
// divisions.
__attribute__((target("avx2"))) double laid_out_beta(const market::side_changes::lanes& l, std::size_t count,
                                                    double market_square, double* p, double* products) {
  const std::size_t slots = l.groups * l.rows * 4;
  const double my = laid_out_sum(l, p) / static_cast<double>(count);
  const double* dev = l.market.data();
  const std::uint64_t* keep = l.keep.data();
  for (std::size_t s = 0; s < slots; s += 4) {
    // a pad's product is dropped: +0.0
    const lanes4 prod = load<lanes4>(dev + s) * (load<lanes4>(p + s) - my);
    lane_picks bits;
    std::memcpy(&bits, &prod, sizeof bits);
    lane_picks mask;
    std::memcpy(&mask, keep + s, sizeof mask);
    bits &= mask;
    std::memcpy(products + s, &bits, sizeof bits);
  }
  const double dof = static_cast<double>(count - 1);
  return ieee_div((laid_out_sum(l, products) / dof) * 1.0, market_square / dof);
}

// beta+ or beta-: the day's returns against their changes.
__attribute__((target("avx2"))) double laid_out_market_beta(const market::side_changes& side, const double* r,
                                                           workspace& work) {
  const market::side_changes::lanes& l = side.all;
  const std::size_t slots = l.groups * l.rows * 4;
  double* p = room(work.rs, slots);
  double* products = room(work.products, slots);
  const std::uint32_t* day = l.now.data();
  const std::uint64_t* keep = l.keep.data();
  for (std::size_t s = 0; s < slots; ++s)
    p[s] = std::bit_cast<double>(std::bit_cast<std::uint64_t>(r[day[s]]) & keep[s]);
  return laid_out_beta(l, side.days.size(), side.square, p, products);
}

// The side's own beta: the returns from each of its days to the next
// against the changes of all but its first; a zero value before a return
// fails as the returns' division does.
__attribute__((target("avx2"))) double laid_out_side_beta(const market::side_changes& side, const double* run,
                                                         workspace& work) {
  const market::side_changes::lanes& l = side.rest;
  const std::size_t slots = l.groups * l.rows * 4;
  double* p = room(work.side_returns, slots);
  double* products = room(work.products, slots);
  const std::uint32_t *now = l.now.data(), *before = l.before.data();
  const std::uint64_t* keep = l.keep.data();
  // four divisions at once (a pad divides what its slot names, and is dropped)
  lane_picks zero = {};
  for (std::size_t s = 0; s < slots; s += 4) {
    const lanes4 b = {run[before[s]], run[before[s + 1]], run[before[s + 2]], run[before[s + 3]]};
    const lanes4 a = {run[now[s]], run[now[s + 1]], run[now[s + 2]], run[now[s + 3]]};
    lane_picks mask;
    std::memcpy(&mask, keep + s, sizeof mask);
    zero |= (b == 0.0) & mask;
    const lanes4 ret = ((a - b) * 1.0) / b;
    lane_picks bits;
    std::memcpy(&bits, &ret, sizeof bits);
    bits &= mask;
    std::memcpy(p + s, &bits, sizeof bits);
  }
  if (zero[0] | zero[1] | zero[2] | zero[3]) throw zero_division();
  return laid_out_beta(l, side.days.size() - 1, side.rest_square, p, products);
}

// The side's days as a run of its own: its yield over its ends, and its
// beta over its own day-to-day returns against its days' changes (those
// of all its days but the first).
void measure_side(side& s, const market::side_changes& mk, const inputs& in, workspace& work) {
  if (s.days.size() < 2) {
    s.beta = beta(values(), values());
    return;
  }
  const std::size_t n = s.days.size();
  if (mk.rest.covered() && passes_in_use == &wide_passes) {
    s.run_yield = yield_over(in.run[s.days[0]], in.run[s.days[n - 1]]);
    s.beta = laid_out_side_beta(mk, in.run.data(), work);
    return;
  }
  // written in place: a push_back per day costs more than the copy itself
  double* run = room(work.side_run, n);
  double* returns = room(work.side_returns, n - 1);
  const std::size_t* day = s.days.data();
  for (std::size_t k = 0; k < n; ++k) run[k] = in.run[day[k]];
  s.run_yield = yield_over(run[0], run[n - 1]);
  daily_returns_into(values(run, n), returns);
  s.beta = beta_given(mk.changes.data() + 1, mk.rest_mean, mk.rest_square, returns, n - 1);
}

// The mean and squared deviations of x[0 .. n), as beta() takes them of its market.
void moments_of(const double* x, std::size_t n, double& mean, double& square) {
  if (n <= 1) return;  // beta is NaN there, before any sum
  mean = sum_of(x, n) / static_cast<double>(n);
  const double mx = mean;
  double s[1];
  pairwise_sums<1>(
      n, [&](std::size_t i, auto) { return (x[i] - mx) * (x[i] - mx); }, s);
  square = s[0];
}

}  // namespace

const std::array<const char*, 38> order{"standard",
                                        "win_rate",
                                        "benchmark_win_rate",
                                        "yield",
                                        "annual_yield",
                                        "max_drawdown",
                                        "beta",
                                        "alpha",
                                        "win_loss_ratio",
                                        "sharpe_ratio",
                                        "information_ratio",
                                        "volatility",
                                        "benchmark_volatility",
                                        "max_volatility",
                                        "trade_times",
                                        "win_times",
                                        "loss_times",
                                        "average_loss_yield",
                                        "average_win_yield",
                                        "average_win_loss_ratio",
                                        "top5Win_ratio",
                                        "beta+",
                                        "beta-",
                                        "alpha+",
                                        "alpha-",
                                        "treynor_ratio",
                                        "kelly_score",
                                        "calmar_ratio",
                                        "benchmark_yield",
                                        "benchmark_annual_yield",
                                        "tracking_error",
                                        "downside_risk",
                                        "sortino",
                                        "average_yield",
                                        "average_extra_yield",
                                        "exceed_annual_yield",
                                        "stock_score",
                                        "futures_score"};

bool use_wide_passes(bool wide) {
  passes_in_use = wide && has_avx2() ? &wide_passes : &plain_passes;
  return passes_in_use == &wide_passes;
}

void read_market(values bench_changes, values changes, market& mk) {
  const std::size_t m = changes.size();
  mk.days = m;
  mk.paired = bench_changes.size() == m;
  const double days = static_cast<double>(m);
  const double *c = changes.data(), *b = bench_changes.data();
  // the two lists side by side where they are as long, as begin() pairs them
  if (mk.paired) {
    double both[2];
    pairwise_sums<2>(
        m, [&](std::size_t i, auto k) { return k == 0 ? c[i] : b[i]; }, both);
    mk.change_sum = both[0];
    mk.list_sum = both[1];
  } else {
    mk.change_sum = sum(changes);
    mk.list_sum = sum(bench_changes);
  }
  mk.change_mean = mk.change_sum / days;
  mk.list_mean = mk.list_sum / days;
  const double mc = mk.change_mean, mb = mk.list_mean;
  if (mk.paired) {
    double both[2];
    pairwise_sums<2>(
        m, [&](std::size_t i, auto k) { return k == 0 ? (c[i] - mc) * (c[i] - mc) : (b[i] - mb) * (b[i] - mb); },
        both);
    mk.change_square = both[0];
    mk.list_square = both[1];
  } else {
    double square[1];
    pairwise_sums<1>(
        m, [&](std::size_t i, auto) { return (c[i] - mc) * (c[i] - mc); }, square);
    mk.change_square = square[0];
    pairwise_sums<1>(
        bench_changes.size(), [&](std::size_t i, auto) { return (b[i] - mb) * (b[i] - mb); }, square);
    mk.list_square = square[0];
  }
  // Up-market days: change above the mean of the changes; the rest down
  // (dealt without a branch per day: the signs are a coin toss to a branch
  // predictor).
  for (market::side_changes& side : mk.sides) {
    side.days.resize(m);
    side.changes.resize(m);
    side.mean = side.square = side.rest_mean = side.rest_square = 0.0;
  }
  std::size_t* up = mk.sides[0].days.data();
  std::size_t* down = mk.sides[1].days.data();
  double* up_changes = mk.sides[0].changes.data();
  double* down_changes = mk.sides[1].changes.data();
  std::size_t ups = 0, downs = 0;
  for (std::size_t i = 0; i < m; ++i) {
    const bool rose = c[i] > mc;
    up[ups] = i + 1;
    down[downs] = i + 1;
    up_changes[ups] = c[i];
    down_changes[downs] = c[i];
    ups += rose;
    downs += !rose;
  }
  mk.sides[0].days.resize(ups);
  mk.sides[0].changes.resize(ups);
  mk.sides[1].days.resize(downs);
  mk.sides[1].changes.resize(downs);
  for (market::side_changes& side : mk.sides) {
    const std::size_t count = side.changes.size();
    moments_of(side.changes.data(), count, side.mean, side.square);
    if (count >= 2) moments_of(side.changes.data() + 1, count - 1, side.rest_mean, side.rest_square);
    const std::size_t* day = side.days.data();
    const double* change = side.changes.data();
    lay_out(
        count, [day](std::size_t k) { return day[k] - 1; }, [](std::size_t) { return 0; },
        [change](std::size_t k) { return change[k]; }, side.mean, side.all);
    side.rest.rows = 0;
    if (count >= 2)
      lay_out(
          count - 1, [day](std::size_t k) { return day[k + 1]; }, [day](std::size_t k) { return day[k]; },
          [change](std::size_t k) { return change[k + 1]; }, side.rest_mean, side.rest);
  }
}

part begin(const inputs& in) {
  const std::size_t m = in.run.size() - 1;
  // the changes by date cover the run's days of change
  if (in.changes.size() != m) throw length_mismatch(m, in.changes.size());
  market& mk = workspace_of_thread().market_of_run;
  read_market(in.bench_changes, in.changes, mk);
  return begin(in, mk);
}

part begin(const inputs& in, const market& mk) {
  part p{};
  p.rate = in.rate;
  workspace& work = workspace_of_thread();
  const std::size_t m = in.run.size() - 1;
  double* r = room(work.returns, m);
  double* diff = room(work.diffs, m);
  passes_in_use->returns(in.run, r, diff);
  const values returns(r, m), diffs(diff, m);
  if (in.bench_changes.size() != m) throw length_mismatch(m, in.bench_changes.size());
  if (mk.days != m || !mk.paired) throw length_mismatch(m, mk.days);
  if (in.changes.size() != m) throw length_mismatch(m, in.changes.size());
  const double *b = in.bench_changes.data(), *c = in.changes.data();
  // The series of m days, summed side by side as each measure sums its own:
  // the returns, their excess over the change list and over each day's
  // change (the changes' and the change list's own sums are the market's).
  day_sums day;
  passes_in_use->sums(m, r, b, c, mk.change_mean, room(work.terms, 6 * m), day);
  const double* sums = day.sums;
  const double* squares = day.squares;
  const double days = static_cast<double>(m);
  const double mr = sums[0] / days, me = sums[1] / days, mx = sums[2] / days;
  signs moves, steps;
  double shortfall = 0.0;
  const std::size_t excess_wins = passes_in_use == &wide_passes
                                      ? split_days_wide(returns, diffs, b, c, work, moves, steps, shortfall)
                                      : split_days(returns, diffs, b, c, work, moves, steps, shortfall);
  p.standard = std::sqrt(squares[0] / days);
  p.win_rate = static_cast<double>(moves.wins.size()) / days;
  p.benchmark_win_rate = static_cast<double>(excess_wins) / days;
  p.yield = yield_over(in.run.front(), in.run.back());
  const run_extremes ends = passes_in_use->extremes(in.run);
  if (ends.zero_peak) throw zero_division();  // max_drawdown's first such day's division
  p.max_drawdown = ends.drawdown;
  if (m <= 1) {
    p.beta = nan;
  } else {
    const double dof = static_cast<double>(m - 1);
    p.beta = ieee_div((squares[3] / dof) * 1.0, mk.change_square / dof);
  }
  p.market_yield = yield_over(in.price_first, in.price_last);
  p.benchmark_yield = ieee_div(in.price_last - in.price_first, in.price_first);
  double step_gains, step_losses, gains, losses;
  sums_of_two(steps.wins, moves.wins, step_gains, gains);
  sums_of_two(steps.losses, moves.losses, step_losses, losses);
  p.win_loss_ratio = step_gains / (std::fabs(step_losses) + 0.001);
  // sample deviations, annualised; a single day has none
  auto annualised = [&](double square) {
    return m <= 1 ? 0.0 : std::sqrt(square * 1.0 / static_cast<double>(m - 1)) * sqrt_trading_year;
  };
  p.volatility = annualised(squares[1]);
  if (p.volatility == 0.0) throw zero_division();  // the Sharpe ratio's divisor
  p.tracking_error = std::sqrt(squares[2] / days) * sqrt_trading_year;
  p.information_ratio = ieee_div(mx * trading_year, p.tracking_error);
  p.benchmark_volatility = annualised(mk.list_square);
  p.max_volatility = ends.volatility;
  p.trade_times = static_cast<double>(in.run.size() - 1);
  p.win_times = static_cast<double>(steps.wins.size());
  p.loss_times = static_cast<double>(steps.losses.size());
  p.average_loss_yield = mean_of(losses, moves.losses.size());
  p.average_win_yield = mean_of(gains, moves.wins.size());
  p.average_win_loss_ratio = p.average_win_yield / (std::fabs(p.average_loss_yield) + 0.000001);
  // the gains are read no more: put in order where they are
  if (!top_share_in_place(moves.wins, 0.05, p.top5)) throw zero_division();  // nothing to share
  for (int s = 0; s < 2; ++s) {
    const market::side_changes& side = mk.sides[s];
    p.sides[s].set(side.days);
    const std::size_t count = side.days.size();
    if (side.all.covered() && passes_in_use == &wide_passes) {
      (s == 0 ? p.beta_up : p.beta_down) = laid_out_market_beta(side, r, work);
      measure_side(p.sides[s], side, in, work);
      continue;
    }
    double* rs = room(work.rs, count);
    for (std::size_t k = 0; k < count; ++k) rs[k] = r[side.days[k] - 1];
    (s == 0 ? p.beta_up : p.beta_down) = beta_given(side.changes.data(), side.mean, side.square, rs, count);
    measure_side(p.sides[s], side, in, work);
  }
  // downside_risk(returns, in.changes), its sum made with the signs
  p.downside_risk = std::sqrt(strict_div(trading_year * shortfall, days));
  if (p.downside_risk == 0.0) throw zero_division();  // the Sortino ratio's divisor
  p.average_yield = mr;
  p.average_extra_yield = me;
  if (p.average_win_loss_ratio == 0.0) throw zero_division();  // Kelly's divisor
  p.kelly_score = p.win_rate - (1.0 - p.win_rate) / p.average_win_loss_ratio;
  return p;
}

double yield_over(double first, double last) { return strict_div(last - first, first); }

double annual(double y, double days) { return power(1.0 + y, trading_year / days, true) - 1.0; }

std::array<double, 38> finish(const part& p, const annuals& a) {
  const double rate = p.rate, year = a.run;
  auto alpha = [&](double realized, double market, double beta) {
    const double d = market - rate, x = d * beta, s = rate + x;
    return realized - s;
  };
  const double sharpe = strict_div((year - rate) * 1.0, p.volatility);
  const double alpha_up = alpha(a.side_run[0], a.side_market[0], p.sides[0].beta);
  const double alpha_down = alpha(a.side_run[1], a.side_market[1], p.sides[1].beta);
  return {
      p.standard,
      p.win_rate,
      p.benchmark_win_rate,
      p.yield,
      year,
      p.max_drawdown,
      p.beta,
      alpha(year, a.market, p.beta),
      p.win_loss_ratio,
      sharpe,
      p.information_ratio,
      p.volatility,
      p.benchmark_volatility,
      p.max_volatility,
      p.trade_times,
      p.win_times,
      p.loss_times,
      p.average_loss_yield,
      p.average_win_yield,
      p.average_win_loss_ratio,
      p.top5,
      p.beta_up,
      p.beta_down,
      alpha_up,
      alpha_down,
      ieee_div((year - rate) * 1.0, p.beta),
      p.kelly_score,
      ieee_div(year * 1.0, p.max_drawdown),
      p.benchmark_yield,
      power(1.0 + p.benchmark_yield, trading_year / a.market_days, false) - 1.0,
      p.tracking_error,
      p.downside_risk,
      strict_div(year - rate, p.downside_risk),
      p.average_yield,
      p.average_extra_yield,
      power((1.0 + p.yield) - p.benchmark_yield, trading_year / a.run_days, false) - 1.0,
      ((sharpe * 0.3 + (p.yield - p.benchmark_yield) * 0.3) + p.volatility * 0.15) + p.max_drawdown * 0.25,
      (sharpe * 0.4 + year * 0.4) + p.max_drawdown * 0.2};
}

}  // namespace zx::measures::batch
