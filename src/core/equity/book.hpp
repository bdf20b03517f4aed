// The arithmetic of a stock position: booking fills (average cost with fees,
// the same-day sell lock, frozen shares), splits and dividends, and the
// figures computed from the fields on each read.
//
// Written once over a number type, as the fill arithmetic of the records is:
// the binding instantiates it with the host's own numbers, so fields keep
// their kinds (a new position's whole 0, a split by 2 that keeps frozen shares
// whole); the tests use doubles.  Num needs +, -, *, ==, > and construction
// from an int; true_div, is_nan, is_finite, abs_value, round_even and
// nan_like are found by argument-dependent lookup (the double ones are here).
// Every function works on values and returns new ones, so the caller writes
// the fields only once everything has been computed: a failure changes nothing.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace zx::equity {

inline double true_div(double a, double b) {
  if (b == 0.0) throw std::domain_error("division by zero");
  return a / b;
}
inline bool is_nan(double v) { return std::isnan(v); }
inline bool is_finite(double v) { return std::isfinite(v); }
inline double abs_value(double v) { return std::fabs(v); }
// Nearest whole number, halves to the even neighbour.
double round_even(double v);
inline double nan_like(double) { return std::numeric_limits<double>::quiet_NaN(); }

template <class Num>
struct buy_result {
  Num quantity;
  Num avg_price;
  Num non_closable;
  Num transaction_cost;
};

// A buy folds price and fee into the average: ((avg x qty) + (q x price) +
// fee) / (qty + q).  `lock` adds the shares to the same-day lock.  A buy
// that leaves no shares has no average: std::invalid_argument.
template <class Num>
buy_result<Num> book_buy(const Num& quantity, const Num& avg_price, const Num& non_closable,
                         const Num& transaction_cost, const Num& q, const Num& price, const Num& fee, bool lock) {
  Num shares = quantity + q;
  if (shares == Num(0))
    throw std::invalid_argument("买入后持仓股数为零，无法计算买入均价");
  return {shares, true_div(avg_price * quantity + q * price + fee, shares), lock ? non_closable + q : non_closable,
          transaction_cost + fee};
}

template <class Num>
struct sell_result {
  Num quantity;
  Num avg_price;
  Num frozen;
  Num transaction_cost;
};

// A sell spreads its fee over the shares left (an emptied position has
// average 0) and releases its shares from the frozen quantity, frozen by an
// order or not.
template <class Num>
sell_result<Num> book_sell(const Num& quantity, const Num& avg_price, const Num& frozen,
                           const Num& transaction_cost, const Num& q, const Num& fee) {
  Num left = quantity - q;
  Num avg = left == Num(0) ? Num(0) : avg_price + true_div(fee, left);
  return {left, avg, frozen - q, transaction_cost + fee};
}

template <class Num>
struct split_result {
  Num quantity;
  Num frozen;
  Num non_closable;
  Num avg_price;
  Num last_price;
};

// `ratio` new shares per old one: the held quantity is rounded half to even,
// frozen and locked shares are not.  A ratio of 0 is no split:
// std::invalid_argument.
template <class Num>
split_result<Num> split(const Num& quantity, const Num& frozen, const Num& non_closable, const Num& avg_price,
                        const Num& last_price, const Num& ratio) {
  if (ratio == Num(0)) throw std::invalid_argument("拆分比例为 0，不是有效的拆分");
  return {round_even(quantity * ratio), frozen * ratio, non_closable * ratio, true_div(avg_price, ratio),
          true_div(last_price, ratio)};
}

// (quantity - locked) - frozen; negative when more is held back than held.
template <class Num>
Num sellable(const Num& quantity, const Num& non_closable, const Num& frozen) {
  return (quantity - non_closable) - frozen;
}

// NaN and infinities become the whole number 0.
template <class Num>
Num guard_invalid(const Num& v) {
  if (is_nan(v) || !is_finite(v)) return Num(0);
  return v;
}

template <class Num>
Num pnl(const Num& quantity, const Num& last_price, const Num& avg_price) {
  return guard_invalid(quantity * (last_price - avg_price));
}

template <class Num>
Num market_value(const Num& quantity, const Num& last_price) {
  return quantity * last_price;
}

// What the shares cost.  The average already carries every fee booked (buy
// fees in the purchase, sell fees spread over the shares left), so the fees
// are not added a second time.
template <class Num>
Num cost(const Num& avg_price, const Num& quantity) {
  return avg_price * quantity;
}

// 0 for a zero cost.
template <class Num>
Num profit_rate(const Num& pnl, const Num& cost) {
  if (cost == Num(0)) return Num(0);
  return true_div(pnl, cost);
}

// |(rate + 1) / (max + 1) - 1|; no figure (NaN) where max is -1.
template <class Num>
Num draw_down(const Num& profit_rate, const Num& max_profit_rate) {
  Num base = max_profit_rate + Num(1);
  if (base == Num(0)) return nan_like(base);
  return abs_value(true_div(profit_rate + Num(1), base) - Num(1));
}

// (last - prev) / prev; no figure (NaN) over a zero previous close.
template <class Num>
Num markup(const Num& last_price, const Num& prev_close) {
  if (prev_close == Num(0)) return nan_like(prev_close);
  return true_div(last_price - prev_close, prev_close);
}

// Whether a settlement at `rate` records it as the highest profit rate: a
// tie or a higher rate does.  A NaN rate (a figure without a price) keeps
// the recorded one.
template <class Num>
bool takes_max(const Num& max_profit_rate, const Num& rate) {
  return !is_nan(rate) && !(max_profit_rate > rate);
}

// Yesterday's close less today's dividend, divided by today's split
// multiplier (none: no split, divided by 1).
template <class Num>
Num adjusted_prev_close(const Num& close, const Num& dividend, const Num* split) {
  Num c = close - dividend;
  return split ? true_div(c, *split) : true_div(c, Num(1));
}

// value / total; 0 for a zero total.
template <class Num>
Num share_of(const Num& value, const Num& total) {
  if (total == Num(0)) return Num(0);
  return true_div(value, total);
}

// Whole days of a time difference in nanoseconds, rounded down.
std::int64_t whole_days(std::int64_t ns);

}  // namespace zx::equity
