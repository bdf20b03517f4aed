// All 38 measures of one run against one benchmark from a single reading,
// with the same arithmetic, in the same order of operations, as the
// measures computed one by one (kernels.hpp): the figures agree bit for bit.
// The work is split where the calendar comes in: begin() needs no day
// count; each annualisation then takes the count of its own first and last
// dates, in the order the measures ask for them; finish() combines.  A fault
// is the kernels' typed exception.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/measures/kernels.hpp"

namespace zx::measures::batch {

struct inputs {
  values run;                                  // the daily values, at least two
  values bench_changes;                        // the benchmark's change list, by position
  values changes;                              // the benchmark change of each day 1..n-1, by its date
  double price_first = 0.0, price_last = 0.0;  // the ends of the benchmark's close list
  double rate = 0.0;                           // the risk-free rate
};

// The days of the run (indices 1..n-1) on which the benchmark rose above
// the mean of its changes (side 0), or did not (side 1), in date order.
struct side {
  // Held by the market begin() was given (without one: by begin()'s thread
  // until its next call); the count and the ends stay with the part.
  std::span<const std::size_t> days;
  std::size_t count = 0, first = 0, last = 0;
  void set(std::span<const std::size_t> d) {
    days = d;
    count = d.size();
    if (count) {
      first = d.front();
      last = d.back();
    }
  }
  // over the side's first and last day; the benchmark's is set from its
  // closes of those days (yield_over)
  double run_yield = 0.0, bench_yield = 0.0;
  double beta = 0.0;
  // Only a side of two days or more is annualised (and counts its days).
  bool dated() const { return count >= 2; }
};

struct part {
  double standard, win_rate, benchmark_win_rate, yield, max_drawdown, beta, win_loss_ratio;
  double volatility, information_ratio, tracking_error, benchmark_volatility, max_volatility;
  double trade_times, win_times, loss_times, average_loss_yield, average_win_yield;
  double average_win_loss_ratio, top5, beta_up, beta_down, market_yield, benchmark_yield;
  double downside_risk, average_yield, average_extra_yield, kelly_score;
  std::array<side, 2> sides;
  double rate;
};

// What the benchmark alone gives every run of its days: the sums and
// deviations of its changes, the up- and down-market days and, for each
// side, the changes of its days with the mean and squared deviations that
// the side's betas take of them.  A worker scores many runs against one
// benchmark; read once, it serves them all.
struct market {
  std::size_t days = 0;             // m, the days of change (a run of m + 1 values)
  bool paired = false;              // the change list is as long as the changes by date
  double change_sum = 0.0, list_sum = 0.0, change_mean = 0.0, list_mean = 0.0;
  double change_square = 0.0, list_square = 0.0;  // squared deviations from the means
  struct side_changes {
    std::vector<std::size_t> days;  // the run's days (1..m), in date order
    std::vector<double> changes;    // the change of each of those days
    // beta's mean and squared deviations of the changes: over all the
    // side's days (beta+ / beta-) and over all but its first (the side's
    // own beta, over its day-to-day returns); set where beta is defined
    double mean = 0.0, square = 0.0, rest_mean = 0.0, rest_square = 0.0;
    // The beta's terms laid out to be summed four blocks of the pairwise
    // tree at once: over all the side's days (`all`) and over all but the
    // first (`rest`).  Slot by slot: the run's day (or day of change) the
    // term comes from, and whether the slot holds a term or pads a short
    // block with +0.0; the market's deviations there.  `rows` slots of
    // four per group of two nodes; none where the tree does not cover the
    // count.
    struct lanes {
      std::size_t rows = 0, groups = 0;
      unsigned depth = 0;
      std::vector<std::uint32_t> now, before;  // `all`: the day of change; `rest`: the days of the return
      std::vector<std::uint64_t> keep;
      std::vector<double> market;  // the change less its mean (0.0 in a pad)
      bool covered() const { return rows != 0; }
    };
    lanes all, rest;
  };
  std::array<side_changes, 2> sides;
};

// The elementwise passes over the days in their AVX2 build, where the
// processor has one (the default), or in the plain one: the figures are the
// same.  Returns whether the AVX2 build is in use.  Not to be switched while
// another thread measures.
bool use_wide_passes(bool wide);

// Reads `bench_changes` and `changes` (as inputs has them) into `mk`, whose
// room is reused.
void read_market(values bench_changes, values changes, market& mk);

// Everything that needs no day count.  Besides the kernels' faults, a
// measure that would fail later (zero volatility or downside risk under a
// strict division, no winning day for the top share, a zero win/loss
// ratio under Kelly) throws zero_division here.
part begin(const inputs& in);
// The same over a market read from in.bench_changes and in.changes (the
// days of its sides are the market's, which must outlive the part's use).
part begin(const inputs& in, const market& mk);

// (last - first) / first, a zero first value an error.
double yield_over(double first, double last);

// (1 + y) ** (250 / days) - 1, overflow an error: the annual return.
double annual(double y, double days);

// The annualised figures: the run's over its own days, the benchmark's
// close list's over its days, each side's over its days (0.0 for a side
// that is not dated).
struct annuals {
  double run = 0.0, market = 0.0;
  double side_run[2] = {0.0, 0.0}, side_market[2] = {0.0, 0.0};
  double run_days = 0.0, market_days = 0.0;
};

// The 38 figures in the order the batch reports them (order below).
std::array<double, 38> finish(const part& p, const annuals& a);

// The measure keys in that order.
extern const std::array<const char*, 38> order;

}  // namespace zx::measures::batch
