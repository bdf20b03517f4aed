// The arithmetic of the performance measures: day-to-day series, means and
// deviations, drawdown, beta, powers and the batch's four-decimal rounding.
// Plain doubles in, plain doubles out; a fault that the measures report as an
// error (a zero divisor where the division is strict, an empty series where
// a maximum is asked, series that cannot be paired) is a typed exception, so
// the binding can hand the caller the error Python would have raised.
#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zx::measures {

// x / 0 where the division is strict (Python's float division).
struct zero_division : std::domain_error {
  zero_division() : std::domain_error("float division by zero") {}
};
// A maximum or minimum of nothing, or a first element of an empty series.
struct empty_series : std::length_error {
  // `index`: the fault is a missing first element (Python's IndexError),
  // not a reduction over nothing (ValueError).
  empty_series(const char* what, bool index) : std::length_error(what), index(index) {}
  bool index;
};
// Two series subtracted element by element have different lengths.
struct length_mismatch : std::length_error {
  length_mismatch(std::size_t a, std::size_t b);
  std::size_t left, right;
};
// x ** y beyond the double range where that is an error.
struct power_overflow : std::range_error {
  power_overflow() : std::range_error("(34, 'Numerical result out of range')") {}
};

using values = std::span<const double>;

// Days of a year of trading, and the double nearest to its square root.
inline constexpr double trading_year = 250.0;
inline constexpr double sqrt_trading_year = 15.811388300841896;

// Division kinds: strict fails on a zero divisor (either sign), IEEE gives
// infinities and NaN.
double strict_div(double a, double b);
inline double ieee_div(double a, double b) { return a / b; }

// (v[i] - v[i-1]) * 1.0 / v[i-1] for i >= 1; a zero previous value fails.
std::vector<double> daily_returns(values v);
// v[i] - v[i-1] for i >= 1.
std::vector<double> daily_diffs(values v);
// The same written into out[0 .. v.size() - 1) (a run of at least two);
// with `diffs`, the differences too, from the same pass.
void daily_returns_into(values v, double* out, double* diffs = nullptr);
void daily_diffs_into(values v, double* out);
// a[i] - b[i]; different lengths fail.
std::vector<double> subtract(values a, values b);

// The sum in numpy's pairwise order.
double sum(values x);
// NaN for an empty series.
double mean(values x);
// sqrt(sum (x - mean)^2 / m); NaN for an empty series.
double population_std(values x);
// sqrt(S / (m - 1)) * sqrt(250); 0.0 for m <= 1.
double annual_volatility(values x);
// Sample covariance over the sample variance of `market`; NaN for m <= 1.
// Different lengths fail.
double beta(values market, values portfolio);

// Largest 1 - v / running peak; NaN propagates; a zero peak or no values fail.
double max_drawdown(values v);
// (max - min) / min with IEEE division; NaN propagates; no values fail.
double max_volatility(values v);
// Both from one pass over the values (at least one): max_drawdown's figure,
// whose zero peak is left to the caller to fail on, and max_volatility's.
struct run_extremes {
  double drawdown, volatility;
  bool zero_peak;
};
run_extremes drawdown_and_range(values v);

// (1 + y) ** e - 1 style power: NaN for a negative base with a fractional
// exponent; beyond the double range either +inf or power_overflow.
double power(double base, double exponent, bool overflow_is_error);

// Win/loss split: above zero wins, zero and below lose, NaN neither.
std::size_t count_wins(values x);
std::size_t count_losses(values x);
double mean_of_wins(values x);
double mean_of_losses(values x);
double sum_of_wins(values x);
double sum_of_losses(values x);

// sqrt(250 * sum of squared shortfalls below the benchmark / days);
// no days fail (strict division).
double downside_risk(values returns, values market);

// Share (percent) of the total gain (percent > 0) or loss that the first
// max(1, floor(m * |percent|)) ordered returns bring, at most all m.
// Returns false when nothing is selected or the total is 0.
bool top_share(values returns, double percent, double& share);
// The same over the days already chosen: the gains (percent > 0) or the losses.
bool top_share_of(std::vector<double> chosen, double percent, double& share);
// The same, putting the chosen days in order where they are.
bool top_share_in_place(std::span<double> chosen, double percent, double& share);

// Trading days from start up to end (end excluded) in the calendar with the
// two dates added; 0 when end is not after start.
std::size_t span_days(std::vector<std::string_view> days, std::string_view start, std::string_view end);

// "%.4f" of x read back, locale-free and correctly rounded (ties to even
// on the stored binary value).
double round4(double x);

}  // namespace zx::measures
