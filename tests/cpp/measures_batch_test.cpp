// The batch's single reading against the measures one by one: every figure
// of begin() and finish() bit for bit what the kernels give, over runs whose
// lengths sit around the pairwise sums' block and tree boundaries and runs
// with the odd days the measures meet (a NaN, zeros, flat stretches, one-sided
// markets).  Any change in the order of an addition shows in the last bits.
#include "core/measures/batch.hpp"
#include "core/measures/kernels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace zx::measures;
namespace mb = zx::measures::batch;

namespace {

using vec = std::vector<double>;
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

struct lcg {
  std::uint64_t state;
  double uniform() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  }
  double move(double scale) { return (uniform() - 0.48) * scale; }
};

struct run_case {
  std::string name;
  vec run, bench_changes, changes;
  double price_first = 3000.0, price_last = 3100.0, rate = 0.03;
};

// The part as the measures one by one make it; nothing when one of them fails
// (the batch then fails too, with the same fault kind).
mb::part by_kernels(const run_case& c) {
  mb::part p{};
  p.rate = c.rate;
  const vec r = daily_returns(c.run), d = daily_diffs(c.run);
  const vec excess = subtract(r, c.bench_changes), over_days = subtract(r, c.changes);
  const double m = static_cast<double>(r.size());
  p.standard = population_std(excess);
  p.win_rate = static_cast<double>(count_wins(r)) / m;
  p.benchmark_win_rate = static_cast<double>(count_wins(excess)) / m;
  p.yield = mb::yield_over(c.run.front(), c.run.back());
  p.max_drawdown = max_drawdown(c.run);
  p.beta = beta(c.changes, r);
  p.market_yield = mb::yield_over(c.price_first, c.price_last);
  p.benchmark_yield = ieee_div(c.price_last - c.price_first, c.price_first);
  p.win_loss_ratio = sum_of_wins(d) / (std::fabs(sum_of_losses(d)) + 0.001);
  p.volatility = annual_volatility(r);
  if (p.volatility == 0.0) throw zero_division();
  p.tracking_error = population_std(over_days) * sqrt_trading_year;
  p.information_ratio = ieee_div(mean(over_days) * trading_year, p.tracking_error);
  p.benchmark_volatility = annual_volatility(c.bench_changes);
  p.max_volatility = max_volatility(c.run);
  p.trade_times = static_cast<double>(c.run.size() - 1);
  p.win_times = static_cast<double>(count_wins(d));
  p.loss_times = static_cast<double>(count_losses(d));
  p.average_loss_yield = mean_of_losses(r);
  p.average_win_yield = mean_of_wins(r);
  p.average_win_loss_ratio = p.average_win_yield / (std::fabs(p.average_loss_yield) + 0.000001);
  if (!top_share(r, 0.05, p.top5)) throw zero_division();
  const double mc = mean(c.changes);
  for (int s = 0; s < 2; ++s) {
    std::vector<std::size_t> days;
    vec cs, rs, side_run, side_changes;
    for (std::size_t i = 0; i < r.size(); ++i)
      if ((c.changes[i] > mc) == (s == 0)) days.push_back(i + 1);
    for (std::size_t day : days) {
      cs.push_back(c.changes[day - 1]);
      rs.push_back(r[day - 1]);
      side_run.push_back(c.run[day]);
    }
    (s == 0 ? p.beta_up : p.beta_down) = beta(cs, rs);
    mb::side& side = p.sides[s];
    side.count = days.size();
    if (!days.empty()) {
      side.first = days.front();
      side.last = days.back();
    }
    if (days.size() < 2) {
      side.beta = beta(vec(), vec());
      continue;
    }
    side.run_yield = mb::yield_over(side_run.front(), side_run.back());
    side_changes.assign(cs.begin() + 1, cs.end());
    side.beta = beta(side_changes, daily_returns(side_run));
  }
  p.downside_risk = downside_risk(r, c.changes);
  if (p.downside_risk == 0.0) throw zero_division();
  p.average_yield = mean(r);
  p.average_extra_yield = mean(excess);
  if (p.average_win_loss_ratio == 0.0) throw zero_division();
  p.kelly_score = p.win_rate - (1.0 - p.win_rate) / p.average_win_loss_ratio;
  return p;
}

// Equal bits, or both NaN.
bool same(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || (std::isnan(a) && std::isnan(b));
}

// The fault kind a call throws, or "" when it returns.
template <class F>
std::string fault_of(F&& f) {
  try {
    f();
  } catch (const zero_division&) {
    return "zero_division";
  } catch (const empty_series&) {
    return "empty_series";
  } catch (const length_mismatch&) {
    return "length_mismatch";
  } catch (const power_overflow&) {
    return "power_overflow";
  }
  return "";
}

void expect_same_parts(const mb::part& got, const mb::part& want, const std::string& name) {
#define ZX_SAME(field) EXPECT_PRED2(same, got.field, want.field) << name << " " #field
  ZX_SAME(standard);
  ZX_SAME(win_rate);
  ZX_SAME(benchmark_win_rate);
  ZX_SAME(yield);
  ZX_SAME(max_drawdown);
  ZX_SAME(beta);
  ZX_SAME(win_loss_ratio);
  ZX_SAME(volatility);
  ZX_SAME(information_ratio);
  ZX_SAME(tracking_error);
  ZX_SAME(benchmark_volatility);
  ZX_SAME(max_volatility);
  ZX_SAME(trade_times);
  ZX_SAME(win_times);
  ZX_SAME(loss_times);
  ZX_SAME(average_loss_yield);
  ZX_SAME(average_win_yield);
  ZX_SAME(average_win_loss_ratio);
  ZX_SAME(top5);
  ZX_SAME(beta_up);
  ZX_SAME(beta_down);
  ZX_SAME(market_yield);
  ZX_SAME(benchmark_yield);
  ZX_SAME(downside_risk);
  ZX_SAME(average_yield);
  ZX_SAME(average_extra_yield);
  ZX_SAME(kelly_score);
  ZX_SAME(rate);
  for (int s = 0; s < 2; ++s) {
    ZX_SAME(sides[s].run_yield);
    ZX_SAME(sides[s].beta);
    EXPECT_EQ(got.sides[s].count, want.sides[s].count) << name << " side " << s;
    if (want.sides[s].count) {
      EXPECT_EQ(got.sides[s].first, want.sides[s].first) << name << " side " << s;
      EXPECT_EQ(got.sides[s].last, want.sides[s].last) << name << " side " << s;
    }
  }
#undef ZX_SAME
}

std::vector<run_case> cases() {
  std::vector<run_case> out;
  lcg g{2024};
  auto walk = [&](std::size_t n, double drift, double scale) {
    vec v{1e6};
    for (std::size_t i = 1; i < n; ++i) v.push_back(v.back() * (1.0 + drift + g.move(scale)));
    return v;
  };
  auto moves = [&](std::size_t n) {
    vec c;
    for (std::size_t i = 0; i < n; ++i) c.push_back(g.move(0.024));
    return c;
  };
  for (std::size_t n : {2u, 3u, 7u, 8u, 9u, 10u, 16u, 17u, 18u, 33u, 250u, 1250u, 1251u}) {
    const std::string at = std::to_string(n) + " days";
    // the change by date as the list has it, and one that differs from it
    run_case same_changes{"walk, " + at, walk(n, 0.0008, 0.022), moves(n - 1), {}};
    same_changes.changes = same_changes.bench_changes;
    out.push_back(same_changes);
    run_case own{"walk, own changes, " + at, walk(n, 0.0, 0.03), moves(n - 1), moves(n - 1)};
    own.price_last = 2900.0;
    own.rate = 0.0;
    out.push_back(own);
    if (n < 4) continue;
    run_case odd = own;
    odd.name = "a NaN, " + at;
    odd.run[n / 2] = not_a_number;
    out.push_back(odd);
    odd.name = "a zero, " + at;
    odd.run[n / 2] = 0.0;
    out.push_back(odd);
    odd.name = "a zero first, " + at;
    odd.run = own.run;
    odd.run[0] = 0.0;
    out.push_back(odd);
    // below zero: the drawdown's peak may reach zero on the last day only
    odd.name = "negative values, " + at;
    odd.run = own.run;
    for (double& v : odd.run) v = -v;
    out.push_back(odd);
    odd.name = "negative values up to zero, " + at;
    odd.run.back() = 0.0;
    out.push_back(odd);
    odd.name = "flat stretch, " + at;
    odd.run = own.run;
    for (std::size_t i = n / 3; i < 2 * n / 3; ++i) odd.run[i] = odd.run[n / 3];
    out.push_back(odd);
    odd.name = "flat, " + at;
    odd.run.assign(n, 5.0);
    out.push_back(odd);
    odd.name = "all gains, " + at;
    odd.run = walk(n, 0.01, 0.0);
    for (std::size_t i = 1; i < n; ++i) odd.run[i] = odd.run[i - 1] * (1.0 + 0.001 + g.uniform() * 0.01);
    out.push_back(odd);
    odd.name = "all losses, " + at;
    for (std::size_t i = 1; i < n; ++i) odd.run[i] = odd.run[i - 1] * (1.0 - 0.001 - g.uniform() * 0.01);
    out.push_back(odd);
    odd.name = "one gain, " + at;
    odd.run.back() = odd.run.front() * 2.0;
    out.push_back(odd);
    // markets with no, one or two days above the mean change (exact sums)
    for (std::size_t above : {0u, 1u, 2u}) {
      run_case side = own;
      side.name = std::to_string(above) + " days up, " + at;
      side.changes.assign(n - 1, -0.25);
      for (std::size_t k = 0; k < above && k < n - 1; ++k) side.changes[(k * 5 + 1) % (n - 1)] = 0.5;
      out.push_back(side);
      side.name = std::to_string(above) + " days down, " + at;
      for (double& c : side.changes) c = -c;
      out.push_back(side);
    }
  }
  // the lists of unequal lengths the batch is never handed aligned
  run_case short_list{"change list a day short", walk(20, 0.0, 0.02), moves(18), moves(19)};
  out.push_back(short_list);
  return out;
}

mb::annuals annuals_of(const mb::part& p, double days) {
  mb::annuals a;
  a.run_days = days;
  a.market_days = days + 1.0;
  a.run = mb::annual(p.yield, days);
  a.market = mb::annual(p.market_yield, a.market_days);
  for (int s = 0; s < 2; ++s) {
    if (!p.sides[s].dated()) continue;
    const double side_days = static_cast<double>(p.sides[s].last - p.sides[s].first) + 1.0;
    a.side_run[s] = mb::annual(p.sides[s].run_yield, side_days);
    a.side_market[s] = mb::annual(0.01 * static_cast<double>(s + 1), side_days);
  }
  return a;
}

// Every case through begin() and finish() against the kernels.
void expect_batch_as_kernels() {
  std::size_t compared = 0;
  // one market read afresh for each benchmark in turn, its room reused (a
  // day or a sum left from the one before would show)
  mb::market kept;
  for (const run_case& c : cases()) {
    mb::inputs in;
    in.run = c.run;
    in.bench_changes = c.bench_changes;
    in.changes = c.changes;
    in.price_first = c.price_first;
    in.price_last = c.price_last;
    in.rate = c.rate;
    std::optional<mb::part> want, got;
    const std::string want_fault = fault_of([&] { want = by_kernels(c); });
    const std::string got_fault = fault_of([&] { got = mb::begin(in); });
    ASSERT_EQ(got_fault, want_fault) << c.name;
    std::optional<mb::part> given;
    if (c.changes.size() == c.run.size() - 1) {
      mb::read_market(c.bench_changes, c.changes, kept);
      ASSERT_EQ(fault_of([&] { given = mb::begin(in, kept); }), want_fault) << c.name;
      // and the same market again: a second run of the same benchmark
      if (want) {
        ASSERT_EQ(fault_of([&] { given = mb::begin(in, kept); }), "") << c.name;
      }
    }
    if (!want) continue;
    ++compared;
    expect_same_parts(*got, *want, c.name);
    ASSERT_TRUE(given) << c.name;
    expect_same_parts(*given, *want, c.name + " (market given)");
    // finish() over the same part and day counts gives the same 38 figures
    const mb::annuals a = annuals_of(*want, static_cast<double>(c.run.size()));
    std::array<double, 38> from_batch{}, from_kernels{};
    const std::string batch_fault = fault_of([&] { from_batch = mb::finish(*got, a); });
    ASSERT_EQ(batch_fault, fault_of([&] { from_kernels = mb::finish(*want, a); })) << c.name;
    for (std::size_t i = 0; i < from_batch.size(); ++i)
      EXPECT_PRED2(same, from_batch[i], from_kernels[i]) << c.name << " " << mb::order[i];
  }
  // most cases are measured, not failed
  EXPECT_GT(compared, 100u);
}

}  // namespace

// Both builds of the passes over the days: the AVX2 one (where the
// processor has it) and the plain one.
TEST(MeasureBatch, OneReadingAsTheMeasuresOneByOne) {
  for (const bool wide : {true, false}) {
    const bool in_use = mb::use_wide_passes(wide);
    SCOPED_TRACE(in_use ? "AVX2 passes" : "plain passes");
    if (wide && !in_use) continue;  // no AVX2 here: the plain run below covers it
    expect_batch_as_kernels();
  }
  mb::use_wide_passes(true);
}
