#include "core/measures/batch.hpp"

#include <cmath>
#include <limits>

namespace zx::measures::batch {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

double share_of_wins(values returns) {
  return static_cast<double>(count_wins(returns)) / static_cast<double>(returns.size());
}

// The side's days as a run of its own: its yield over its ends, and its
// beta over its own day-to-day returns against its days' changes.
void measure_side(side& s, const inputs& in) {
  if (s.days.size() < 2) {
    s.beta = beta(values(), values());
    return;
  }
  std::vector<double> run, changes;
  run.reserve(s.days.size());
  changes.reserve(s.days.size() - 1);
  for (std::size_t k = 0; k < s.days.size(); ++k) {
    run.push_back(in.run[s.days[k]]);
    if (k > 0) changes.push_back(in.changes[s.days[k] - 1]);
  }
  const double first = run.front(), last = run.back();
  s.run_yield = strict_div(last - first, first);
  const double open = in.closes[s.days.front() - 1], close = in.closes[s.days.back() - 1];
  s.bench_yield = strict_div(close - open, open);
  s.beta = beta(changes, daily_returns(run));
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

part begin(const inputs& in) {
  part p{};
  p.rate = in.rate;
  const std::vector<double> returns = daily_returns(in.run);
  const std::vector<double> diffs = daily_diffs(in.run);
  const std::vector<double> excess = subtract(returns, in.bench_changes);
  p.standard = population_std(excess);
  p.win_rate = share_of_wins(returns);
  p.benchmark_win_rate = share_of_wins(excess);
  const double first = in.run.front(), last = in.run.back();
  p.yield = strict_div(last - first, first);
  p.max_drawdown = max_drawdown(in.run);
  p.beta = beta(in.changes, returns);
  p.market_yield = strict_div(in.price_last - in.price_first, in.price_first);
  p.benchmark_yield = ieee_div(in.price_last - in.price_first, in.price_first);
  p.win_loss_ratio = sum_of_wins(diffs) / (std::fabs(sum_of_losses(diffs)) + 0.001);
  p.volatility = annual_volatility(returns);
  if (p.volatility == 0.0) throw zero_division();  // the Sharpe ratio's divisor
  const std::vector<double> beside = subtract(returns, in.changes);
  p.tracking_error = population_std(beside) * sqrt_trading_year;
  p.information_ratio = ieee_div(mean(beside) * trading_year, p.tracking_error);
  p.benchmark_volatility = in.bench_changes.empty() ? nan : annual_volatility(in.bench_changes);
  p.max_volatility = max_volatility(in.run);
  p.trade_times = static_cast<double>(in.run.size() - 1);
  p.win_times = static_cast<double>(count_wins(diffs));
  p.loss_times = static_cast<double>(count_losses(diffs));
  p.average_loss_yield = mean_of_losses(returns);
  p.average_win_yield = mean_of_wins(returns);
  p.average_win_loss_ratio = p.average_win_yield / (std::fabs(p.average_loss_yield) + 0.000001);
  if (!top_share(returns, 0.05, p.top5)) throw zero_division();  // nothing to share
  // Up-market days: change above the mean of the changes; the rest down.
  const double middle = mean(in.changes);
  for (std::size_t i = 0; i < in.changes.size(); ++i)
    p.sides[in.changes[i] > middle ? 0 : 1].days.push_back(i + 1);
  for (int s = 0; s < 2; ++s) {
    std::vector<double> cs, rs;
    cs.reserve(p.sides[s].days.size());
    rs.reserve(p.sides[s].days.size());
    for (std::size_t day : p.sides[s].days) {
      cs.push_back(in.changes[day - 1]);
      rs.push_back(returns[day - 1]);
    }
    (s == 0 ? p.beta_up : p.beta_down) = beta(cs, rs);
    measure_side(p.sides[s], in);
  }
  p.downside_risk = downside_risk(returns, in.changes);
  if (p.downside_risk == 0.0) throw zero_division();  // the Sortino ratio's divisor
  p.average_yield = mean(returns);
  p.average_extra_yield = mean(excess);
  if (p.average_win_loss_ratio == 0.0) throw zero_division();  // Kelly's divisor
  p.kelly_score = p.win_rate - (1.0 - p.win_rate) / p.average_win_loss_ratio;
  return p;
}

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
